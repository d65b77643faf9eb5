// File streams: one shared file per extra bidirectional stream of a phone's
// connection. The phone asks with one StreamRequest; the desktop answers with
// one header and, when it accepts, the file's raw bytes from the offset on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "remote/constants.hpp"
#include "remote/host.hpp"
#include "remote/log.hpp"
#include "src/core/process/os_error.hpp"
#include "src/core/runtime/runtime.hpp"
#include "src/core/unique_fd.hpp"

namespace kestrun_remote::host {

using kestrun_lib::UniqueFd;
using kestrun_lib::fail;

namespace {

// Why a file could not be opened, in the two parts that refuse_stream puts into the reply header.
struct Refusal {
  std::string code;
  std::string message;
};

// The metadata comes from the descriptor, not the path, so the checks in handle_stream and the
// bytes sent concern the same file even if the path is replaced meanwhile.
struct OpenFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens the path read-only, never through a link in its last component and
// without blocking on a fifo, and reads its metadata.
Result<OpenFile, Refusal> open_shared_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // errno is saved first because building the messages may change it.
    int err = errno;
    // With O_NOFOLLOW, a link in the last component makes open fail with ELOOP.
    if (err == ELOOP) return fail(Refusal{"not_found", "o arquivo é um atalho"});
    if (err == ENOENT) return fail(Refusal{"not_found", "o arquivo não existe mais no computador"});
    return fail(Refusal{"io", kestrun_lib::os_error_text(err)});
  }
  OpenFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.status) != 0) return fail(Refusal{"io", kestrun_lib::os_error_text(errno)});
  return file;
}

// The metadata of a file the application already opened for us.
Result<OpenFile, Refusal> stat_open_file(UniqueFd fd) {
  OpenFile file{std::move(fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0)
    return fail(Refusal{"io", kestrun_lib::os_error_text(errno)});
  return file;
}

// Sends size - offset bytes from the file's current position.
asio::awaitable<Result<void, std::string>> send_bytes(int fd, net::SendStream& send,
                                                      std::uint64_t remaining) {
  std::vector<std::uint8_t> buffer(FILE_CHUNK);
  while (remaining > 0) {
    // The cap keeps a file that grew after the size check from sending more bytes than the header
    // announced.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_CHUNK));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      co_return fail(kestrun_lib::os_error_text(errno));
    }
    // End of file with bytes still owed: the header has already promised them, so this must count
    // as a failure and not as a normal end.
    if (n == 0) co_return fail(std::string("the file shrank while being sent"));
    // A read may return less than asked, so n and not want is sent and subtracted. write_all waits
    // while the stream's queue is full, which holds disk reads to the pace of the connection.
    auto written = co_await send.write_all(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) co_return fail(std::move(written).error().text);
    remaining -= static_cast<std::uint64_t>(n);
  }
  co_return kestrun_lib::Ok{};
}

}  // namespace

// Limits UTF-8 text by characters, not bytes. With "ação" and a limit of 2, the third character
// starts at byte 3, so the result is the three bytes of "aç".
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

// Testing and raising the count under one lock keeps two streams of a device from both taking the
// last place. An empty result means that the device already has MAX_DOWNLOADS running.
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
  // Erasing at zero keeps entries only for devices with a download running; take creates the entry
  // again at 0 when needed.
  if (--it->second == 0) host_->downloads.erase(it);
}

// Results of the write and the finish are dropped because the stream is given up either way;
// handle_stream returns right after each call.
asio::awaitable<void> refuse_stream(net::SendStream& send, const std::string& code,
                                    const std::string& message) {
  proto::StreamReplyHeader header;
  header.code = code;
  header.message = cut_chars(message, MAX_REFUSAL_CHARS);
  (void)co_await proto::write_json_text(send, proto::encode_stream_header(header),
                                        MAX_STREAM_HEADER);
  (void)send.finish();
}

asio::awaitable<void> handle_stream(std::shared_ptr<Host> host, Device device,
                                    net::Connection connection, net::SendStream send,
                                    net::RecvStream recv) {
  // Streams start at priority 0 and higher values are written first, so file bytes yield to the
  // connection's other streams.
  send.set_priority(-1);
  auto request = co_await async::timeout(
      host->timing.file_request_read,
      proto::read_json<proto::StreamRequest>(recv, MAX_STREAM_HEADER,
                                             proto::decode_stream_request));
  // Nothing more is read after the request; releasing this side returns its flow-control credit
  // and tells the phone to stop sending.
  recv.release();
  // Each level is tested before the next is dereferenced; the outermost is empty when the time
  // limit passed. Without a usable request the stream is reset, with no header sent.
  if (!request || !*request || !**request) {
    send.reset(STREAM_RESET);
    co_return;
  }
  const proto::StreamRequest asked = std::move(***request);
  if (!connection.close_state().is_open()) co_return;

  // The slot lives until the coroutine ends, so every return below gives the place back.
  auto slot = DownloadSlot::take(host, device.id);
  if (!slot) {
    co_await refuse_stream(send, "busy",
                           "o celular já está baixando " + std::to_string(MAX_DOWNLOADS) +
                               " arquivos");
    co_return;
  }

  auto [reply, answer_slot] = kestrun_lib::make_oneshot<FileAnswer>();
  if (!send_event(*host, event::FileRequest{device, asked.id, std::move(reply)})) {
    co_await refuse_stream(send, "io", "o aplicativo não está respondendo");
    co_return;
  }
  auto answer = co_await async::timeout(host->timing.file_answer, async::receive(answer_slot));
  // The outer level is empty when the time limit passed, the inner one when the wait ended without
  // an answer.
  if (!answer) {
    co_await refuse_stream(send, "io", "tempo esgotado");
    co_return;
  }
  if (!*answer) {
    co_await refuse_stream(send, "io", "sem resposta do aplicativo");
    co_return;
  }
  if (auto* refused = std::get_if<FileRefused>(&**answer)) {
    co_await refuse_stream(send, refused->code, refused->message);
    co_return;
  }
  auto& served = std::get<FileServed>(**answer);

  // A file the application opened and checked is served as it is; otherwise
  // the path is opened here.
  auto opened = co_await kestrun_lib::runtime::run_blocking(
      [path = served.path.string(), fd = std::move(served.file)]() mutable {
        return fd ? stat_open_file(std::move(fd)) : open_shared_file(path);
      },
      "open_shared_file");
  // This level reports a failure of run_blocking itself; the next one carries the Refusal from
  // opening or fstat.
  if (!opened) {
    co_await refuse_stream(send, "io", opened.error().message);
    co_return;
  }
  if (!*opened) {
    co_await refuse_stream(send, opened->error().code, opened->error().message);
    co_return;
  }
  OpenFile file = std::move(**opened);
  const std::uint64_t size = served.size;
  // The size and the hash in the header come from the application's answer, so a file of another
  // size no longer fits them. This also turns away a fifo or directory, which the open above lets
  // through.
  if (!S_ISREG(file.status.st_mode) || static_cast<std::uint64_t>(file.status.st_size) != size) {
    co_await refuse_stream(send, "not_found", "o arquivo mudou no computador");
    co_return;
  }
  // An offset equal to the size is valid: for 1000 bytes, offset 1000 gets a header and no data,
  // while 1001 is refused. The check also keeps the unsigned size - offset below from wrapping.
  if (asked.offset > size) {
    co_await refuse_stream(send, "bad_offset",
                           "o arquivo tem " + std::to_string(size) +
                               " bytes; o pedido começa em " + std::to_string(asked.offset));
    co_return;
  }
  // send_bytes reads from the current position, and a descriptor handed over by the application
  // may stand anywhere, so the position is set even for offset 0.
  if (::lseek(file.fd.get(), static_cast<off_t>(asked.offset), SEEK_SET) < 0) {
    co_await refuse_stream(send, "io", kestrun_lib::os_error_text(errno));
    co_return;
  }

  proto::StreamReplyHeader header;
  header.ok = true;
  // This is the whole file's size, not what follows: for 1000 bytes and offset 400 it says 1000,
  // then 600 bytes are sent.
  header.size = size;
  header.sha256 = served.sha256;
  header.name = served.name;
  // Once the header is on its way a refusal can no longer be sent, so later failures are collected
  // here and end in one reset.
  Result<void, std::string> outcome = kestrun_lib::Ok{};
  if (auto r = co_await proto::write_json_text(send, proto::encode_stream_header(header),
                                               MAX_STREAM_HEADER);
      !r)
    outcome = fail(std::move(r).error().text);
  if (outcome) outcome = co_await send_bytes(file.fd.get(), send, size - asked.offset);
  if (outcome)
    if (auto r = send.finish(); !r) outcome = fail(std::move(r).error().text);
  // Without the reset, the destructor of send would finish the stream, and a transfer cut short
  // would end like a complete one.
  if (!outcome) {
    log::debug(LOG_TARGET, "remote: a file transfer stopped: " + outcome.error());
    send.reset(STREAM_RESET);
  }
}

}  // namespace kestrun_remote::host
