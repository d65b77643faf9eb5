// File streams: one shared file per extra bidirectional stream of a phone's
// connection. The phone asks with one StreamRequest; the desktop answers with
// one header and, when it accepts, the file's raw bytes from the offset on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/os_error.hpp"
#include "core/unique_fd.hpp"
#include "peer/formats/constants.hpp"
#include "peer/host/host.hpp"

namespace kestrun::host {

using kestrun::fail;
using kestrun::UniqueFd;

namespace {

struct Refusal {
  std::string code;
  std::string message;
};

struct OpenFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens the path read-only, never through a link in its last component and
// without blocking on a fifo, and reads its metadata.
Result<OpenFile, Refusal> open_shared_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(Refusal{"not_found", "o arquivo é um atalho"});
    if (err == ENOENT) return fail(Refusal{"not_found", "o arquivo não existe mais no computador"});
    return fail(Refusal{"io", kestrun::os_error_text(err)});
  }
  OpenFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.status) != 0) return fail(Refusal{"io", kestrun::os_error_text(errno)});
  return file;
}

// The metadata of a file the application already opened for us.
Result<OpenFile, Refusal> stat_open_file(UniqueFd fd) {
  OpenFile file{std::move(fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0)
    return fail(Refusal{"io", kestrun::os_error_text(errno)});
  return file;
}

// Sends size - offset bytes from the file's current position.
asio::awaitable<Result<void, std::string>> send_bytes(int fd, endpoint::SendStream& send,
                                                      std::uint64_t remaining) {
  std::vector<std::uint8_t> buffer(FILE_CHUNK);
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_CHUNK));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return fail(kestrun::os_error_text(errno));
    }
    if (n == 0) co_return fail(std::string("the file shrank while being sent"));
    auto written = co_await send.write_all(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) co_return fail(std::move(written).error().text);
    remaining -= static_cast<std::uint64_t>(n);
  }
  co_return kestrun::Ok{};
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::optional<DownloadSlot> DownloadSlot::take(std::shared_ptr<Host> host,
                                               const std::string& device_id) {
  {
    std::lock_guard lock(host->downloads_mu);
    auto& count = host->downloads[device_id];
    if (count >= MAX_DOWNLOADS) return std::nullopt;
    ++count;
  }
  return DownloadSlot(std::move(host), device_id);
}

DownloadSlot::~DownloadSlot() {
  if (!host_) return;
  std::lock_guard lock(host_->downloads_mu);
  auto it = host_->downloads.find(device_id_);
  if (it == host_->downloads.end()) return;
  if (--it->second == 0) host_->downloads.erase(it);
}

asio::awaitable<void> refuse_stream(endpoint::SendStream& send, const std::string& code,
                                    const std::string& message) {
  formats::StreamReplyHeader header;
  header.code = code;
  header.message = cut_chars(message, MAX_REFUSAL_CHARS);
  const std::string text = formats::encode_stream_header(header);
  (void)co_await formats::write_json_text(send, text, formats::MAX_STREAM_HEADER);
  (void)send.finish();
}

namespace {

// Everything between the request and the header: the download slot, the
// application's answer, the file opened and checked. A refusal, or the file
// positioned at the offset with the answer's details.
struct Accepted {
  OpenFile file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string name;
};

asio::awaitable<Result<Accepted, Refusal>> prepare(Host& host, const Device& device,
                                                   const formats::StreamRequest& asked) {
  auto [reply, answer_slot] = kestrun::make_oneshot<FileAnswer>();
  event::FileRequest question{device, asked.id, std::move(reply)};
  if (!send_event(host, std::move(question)))
    co_return fail(Refusal{"io", "o aplicativo não está respondendo"});
  auto answer = co_await async::timeout(host.timing.file_answer, async::receive(answer_slot));
  if (!answer) co_return fail(Refusal{"io", "tempo esgotado"});
  if (!*answer) co_return fail(Refusal{"io", "sem resposta do aplicativo"});
  if (auto* refused = std::get_if<FileRefused>(&**answer))
    co_return fail(Refusal{refused->code, refused->message});
  auto& served = std::get<FileServed>(**answer);

  // A file the application opened and checked is served as it is; otherwise
  // the path is opened here. (The job is built before the co_await: GCC 12
  // mishandles closures created inside one.)
  auto open_job = [path = served.path.string(), fd = std::move(served.file)]() mutable {
    return fd ? stat_open_file(std::move(fd)) : open_shared_file(path);
  };
  auto opened = co_await kestrun::runtime::run_blocking(std::move(open_job), "open_shared_file");
  if (!opened) co_return fail(Refusal{"io", opened.error().message});
  if (!*opened) co_return fail(std::move(*opened).error());
  Accepted accepted{std::move(**opened), served.size, std::move(served.sha256),
                    std::move(served.name)};
  const auto& st = accepted.file.status;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != accepted.size)
    co_return fail(Refusal{"not_found", "o arquivo mudou no computador"});
  if (asked.offset > accepted.size)
    co_return fail(Refusal{"bad_offset", "o arquivo tem " + std::to_string(accepted.size) +
                                             " bytes; o pedido começa em " +
                                             std::to_string(asked.offset)});
  if (::lseek(accepted.file.fd.get(), static_cast<off_t>(asked.offset), SEEK_SET) < 0)
    co_return fail(Refusal{"io", kestrun::os_error_text(errno)});
  co_return accepted;
}

}  // namespace

asio::awaitable<void> handle_stream(std::shared_ptr<Host> host, Device device,
                                    endpoint::Connection connection, endpoint::SendStream send,
                                    endpoint::RecvStream recv) {
  send.set_priority(-1);
  auto reading = formats::read_json<formats::StreamRequest>(recv, formats::MAX_STREAM_HEADER,
                                                            formats::decode_stream_request);
  auto request = co_await async::timeout(host->timing.file_request_read, std::move(reading));
  recv.release();
  if (!request || !*request || !**request) {
    send.reset(STREAM_RESET);
    co_return;
  }
  const formats::StreamRequest asked = std::move(***request);
  if (!connection.close_state().is_open()) co_return;

  auto slot = DownloadSlot::take(host, device.id);
  if (!slot) {
    const std::string message =
        "o celular já está baixando " + std::to_string(MAX_DOWNLOADS) + " arquivos";
    const std::string code = "busy";
    co_await refuse_stream(send, code, message);
    co_return;
  }
  auto prepared = co_await prepare(*host, device, asked);
  if (!prepared) {
    const Refusal refusal = std::move(prepared).error();
    co_await refuse_stream(send, refusal.code, refusal.message);
    co_return;
  }
  Accepted& accepted = *prepared;

  formats::StreamReplyHeader header;
  header.ok = true;
  header.size = accepted.size;
  header.sha256 = accepted.sha256;
  header.name = accepted.name;
  const std::string header_text = formats::encode_stream_header(header);
  Result<void, std::string> outcome = kestrun::Ok{};
  if (auto r = co_await formats::write_json_text(send, header_text, formats::MAX_STREAM_HEADER); !r)
    outcome = fail(std::move(r).error().text);
  if (outcome)
    outcome = co_await send_bytes(accepted.file.fd.get(), send, accepted.size - asked.offset);
  if (outcome)
    if (auto r = send.finish(); !r) outcome = fail(std::move(r).error().text);
  if (!outcome) {
    KLOG_AT(log::Level::debug, LOG_TARGET, "remote: a file transfer stopped: " + outcome.error());
    send.reset(STREAM_RESET);
  }
}

}  // namespace kestrun::host
