/*
 * Finds a newer release, fetches its package, checks the signature and replaces the AppImage.
 * check() reads the manifest through open() and read_body(), and the record it returns is the
 * input to download(), which uses the same two helpers and then verify(). install() runs verify()
 * once more before replace_file() writes to disk. Whether a package is accepted rests on the
 * signature under the configured key and the version named in it, not on the host that served it.
 * The methods are const and keep nothing between calls, so the caller carries the record and the
 * bytes from one step to the next.
 */
#include "src/setup/updater.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <vector>

#include "core/build_stamp.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/paths.hpp"
#include "core/json/strict_json.hpp"
#include "core/system/os_error.hpp"
#include "core/system/random_id.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"
#include "src/setup/download.hpp"
#include "src/setup/file_sync.hpp"
#include "src/setup/minisign.hpp"
#include "src/setup/semver.hpp"

#ifndef KESTRUN_UPDATER_ENDPOINT
#define KESTRUN_UPDATER_ENDPOINT ""
#endif

namespace kestrun::setup {

namespace {

using Kind = UpdaterErrorKind;

// Counts requests, not redirects: five requests allow four redirects, and a fifth answer that
// redirects again is the error, which is why the message subtracts one.
constexpr int kMaxRequests = 5;
constexpr std::size_t kReadBlock = 65536;

Unexpected<UpdaterError> error(Kind kind, std::string text) {
  return fail(UpdaterError{kind, std::move(text)});
}

// An IP literal of the loopback range: 127.0.0.0/8 or [::1]. A name never
// counts, whatever it resolves to.
bool loopback_literal(std::string_view host) {
  // The IPv6 form is compared with its brackets, as a host is written in a URL.
  if (host == "[::1]") return true;
  in_addr address{};
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// GET `url`, following redirects, each address checked; gives the 200
// answer with its body unread. The updater's addresses may be on any host;
// only the scheme is held to https.
UpdaterResult<DownloadResponse> open(std::string url, bool streamed, const UpdaterConfig& config) {
  for (int round = 1;; ++round) {
    std::string host;
    // Accepts every host and serves only to pick up the name for the loopback test below.
    auto any_host = [&host](std::string_view named) {
      host = named;
      return true;
    };
    // Inside the loop, so the target of a redirect passes the same check as the first address.
    if (auto ok = check_download_url(url, any_host); !ok) return error(Kind::Other, ok.error());
    // Built anew for each request: after a redirect from a loopback address to another host, the
    // extra certificate authority is no longer set.
    RequestOptions options;
    if (loopback_literal(host)) options.ca_file = config.loopback_ca_file;
    auto response = send_download_request(url, streamed, options);
    if (!response) return error(Kind::Network, std::move(response).error());
    std::uint16_t status = response->status();
    if (status >= 300 && status <= 399) {
      if (round == kMaxRequests) {
        return error(Kind::Network, "o download passou de " + std::to_string(kMaxRequests - 1) +
                                        " redirecionamentos");
      }
      auto next = follow_redirect(url, response->location());
      if (!next) return error(Kind::Other, std::move(next).error());
      url = std::move(*next);
      continue;
    }
    // Other success codes are refused as well, since the callers need one complete body.
    if (status != 200) {
      return error(Kind::Network, "o servidor respondeu HTTP " + std::to_string(status));
    }
    return std::move(*response);
  }
}

// The body into memory, at most `limit` bytes, each piece reported.
UpdaterResult<std::string> read_body(DownloadResponse& response, std::uint64_t limit,
                                     const ChunkHandler& on_chunk) {
  const auto announced = response.content_length();
  // An announced size over the limit fails before a byte is read, and it also bounds the reserve
  // below. The loop still counts for itself, because the length may not be announced.
  if (announced && *announced > limit) {
    return error(Kind::Other, "o pacote passou de " + std::to_string(limit) + " bytes");
  }
  std::string body;
  if (announced) body.reserve(static_cast<std::size_t>(*announced));
  std::vector<char> buffer(kReadBlock);
  while (true) {
    auto got = response.read(buffer.data(), buffer.size());
    if (!got) return error(Kind::Network, "download interrompido: " + got.error());
    if (*got == 0) break;
    // Tested before the append, so the body never grows past the limit. With a limit of 100 and 90
    // bytes held, a piece of 10 fits and a piece of 11 is an error.
    if (body.size() + *got > limit) {
      return error(Kind::Other, "o pacote passou de " + std::to_string(limit) + " bytes");
    }
    body.append(buffer.data(), *got);
    // check() passes an empty handler, as a manifest needs no progress.
    if (on_chunk) on_chunk(*got, announced);
  }
  return body;
}

const nlohmann::json* string_member(const nlohmann::json& object, std::string_view key) {
  // The pointer leads into `object` and is valid only while that object lives unchanged.
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The manifest's release, whether or not it is newer.
UpdaterResult<UpdateRecord> read_manifest(std::string_view body, const std::string& current) {
  auto parsed = strict_json::parse(body, 128);
  // A body that does not parse becomes a null value, so the object test below rejects it with the
  // same error.
  const nlohmann::json manifest = parsed ? std::move(parsed->value) : nlohmann::json();
  if (!manifest.is_object()) {
    return error(Kind::BadManifest, "o manifesto não é um objeto JSON");
  }
  const auto* version = string_member(manifest, "version");
  if (!version || !parse_semver(version->get_ref<const std::string&>())) {
    return error(Kind::BadManifest, "o manifesto não traz uma versão válida");
  }
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return error(Kind::BadManifest, "o manifesto não traz \"platforms\"");
  }
  UpdateRecord record;
  record.current_version = current;
  record.version = version->get<std::string>();
  if (const auto* notes = string_member(manifest, "notes"))
    record.notes = notes->get<std::string>();
  // The fallback entry is read only when the first key is absent. An entry that is present but
  // incomplete is an error and does not lead on to the fallback. With neither key, `platform`
  // stays empty and check() decides what that means.
  for (std::string_view key : {kPlatformKey, kPlatformFallback}) {
    auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    const auto* url = entry->is_object() ? string_member(*entry, "url") : nullptr;
    const auto* signature = entry->is_object() ? string_member(*entry, "signature") : nullptr;
    if (!url || !signature) {
      return error(Kind::BadManifest, "a entrada " + std::string(key) +
                                          " do manifesto não traz "
                                          "\"url\" e \"signature\"");
    }
    record.platform = key;
    record.url = url->get<std::string>();
    record.signature = signature->get<std::string>();
    break;
  }
  record.manifest = std::move(manifest);
  return record;
}

// The version fields ("version:…", separated by spaces or tabs) of a
// trusted comment.
std::vector<std::string_view> named_versions(std::string_view comment) {
  // For "file:k version:1.2.0 version:1.3.0" the result is 1.2.0 and 1.3.0. The views point into
  // the comment, so it must outlive them. Two separators in a row only produce an empty field,
  // which is ignored.
  std::vector<std::string_view> versions;
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    std::size_t end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    if (field.starts_with(kField)) versions.push_back(field.substr(kField.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return versions;
}

// A new file at `temp` (never an existing one, never through a link) with
// `bytes`, mode 0755, on disk before it is renamed over `target`.
Result<void> replace_file(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return fail("falha ao criar " + path_text(temp) + ": " + os_error_text(errno));
  // Every failure after the create goes through here, so no temporary file stays behind. The
  // message is built before the unlink, which could otherwise change the errno it reports.
  auto failed = [&](std::string what) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(std::move(what));
  };
  if (auto w = write_all_or_text(fd.get(), bytes); !w) {
    return failed("falha ao gravar " + path_text(temp) + ": " + w.error());
  }
  // The umask may have reduced the mode given to open; fchmod sets exactly 0755.
  if (::fchmod(fd.get(), 0755) != 0) {
    return failed("falha ao ajustar as permissões de " + path_text(temp) + ": " +
                  os_error_text(errno));
  }
  // The content must reach the disk before the rename. In the other order, a power loss could
  // leave the target's name on an incomplete file.
  if (sync_file(fd.get()) != 0) {
    return failed("falha ao gravar " + path_text(temp) + ": " + os_error_text(errno));
  }
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return failed("falha ao gravar " + path_text(temp) + ": " + os_error_text(errno));
  }
  // The old file is replaced by name and not written over, so a running AppImage keeps reading its
  // old content.
  if (rename_file(temp.c_str(), target.c_str()) != 0) {
    return failed("falha ao substituir " + path_text(target) + ": " + os_error_text(errno));
  }
  // The rename itself reaches the disk with the folder.
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Failure here is ignored: the target is already replaced, and an error would report the update
  // as failed.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)sync_file(dir.get());
  }
  return Ok{};
}

}  // namespace

UpdaterConfig UpdaterConfig::builtin() {
  // The manifest address may be moved (a mirror, or a loopback address in
  // tests that run the whole program); the key that packages must be signed
  // with never comes from the environment.
  const char* moved = std::getenv("KESTRUN_UPDATER_ENDPOINT");
  // A variable that is set but empty counts as not set, and the build's address is used.
  std::string endpoint = moved && *moved ? moved : KESTRUN_UPDATER_ENDPOINT;
  // A throw-away certificate authority for a release server on this machine
  // (tests that run the whole program): it can vouch for no other host, and
  // the packages must still carry the built-in key's signature.
  const char* loopback_ca = std::getenv("KESTRUN_UPDATER_LOOPBACK_CA");
  return {std::move(endpoint), std::string(build_stamp::updater_pubkey()),
          loopback_ca ? loopback_ca : ""};
}

Updater::Updater(UpdaterConfig config, std::string current_version)
    : config_(std::move(config)), current_version_(std::move(current_version)) {}

UpdaterResult<std::optional<UpdateRecord>> Updater::check() const {
  // Checked before the request, because without a valid current version there is nothing to
  // compare the manifest with.
  auto current = parse_semver(current_version_);
  if (!current) return error(Kind::Other, "versão atual inválida: " + current_version_);
  auto response = open(config_.endpoint, false, config_);
  if (!response) return fail(std::move(response).error());
  auto body = read_body(*response, kManifestLimit, {});
  if (!body) {
    UpdaterError e = std::move(body).error();
    // In read_body the kind Other means only that the limit was passed. Errors from open() have
    // already been returned above, so they keep their own kind.
    if (e.kind == Kind::Other) e.kind = Kind::BadManifest;  // over the limit
    return fail(std::move(e));
  }
  auto record = read_manifest(*body, current_version_);
  if (!record) return fail(std::move(record).error());
  // Equal and older versions both mean no update: for a current 1.4.0, a manifest with 1.4.0 or
  // 1.3.9 gives none and 1.4.1 goes on. The parse is dereferenced without a test because
  // read_manifest has already rejected versions that do not parse.
  if (compare(*parse_semver(record->version), *current) <= 0) {
    return std::optional<UpdateRecord>();
  }
  // Comes after the comparison, so a copy that is up to date gets no error about a package it does
  // not need.
  if (record->platform.empty()) {
    return error(Kind::NoPackage, "o manifesto não tem " + std::string(kPlatformKey) + " nem " +
                                      std::string(kPlatformFallback));
  }
  return std::optional<UpdateRecord>(std::move(*record));
}

UpdaterResult<std::string> Updater::download(const UpdateRecord& record,
                                             const ChunkHandler& on_chunk) const {
  auto response = open(record.url, true, config_);
  if (!response) return fail(std::move(response).error());
  auto package = read_body(*response, kPackageLimit, on_chunk);
  if (!package) return fail(std::move(package).error());
  // The signature covers the whole package, so it is checked once all bytes are in memory; a
  // package that fails is dropped and only the error is returned.
  if (auto ok = verify(record, *package); !ok) return fail(ok.error());
  return package;
}

UpdaterResult<void> Updater::verify(const UpdateRecord& record, std::string_view package) const {
  // Both the key and the signature are whole minisign files wrapped in base64, so each is decoded
  // first and parsed afterwards.
  auto key_file = minisign::decode_base64(config_.pubkey);
  if (!key_file) return error(Kind::Other, "a chave pública não está em base64");
  auto signature_file = minisign::decode_base64(record.signature);
  if (!signature_file) return error(Kind::Other, "a assinatura não está em base64");
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return error(Kind::BadSignature, key.error());
  auto signature = minisign::parse_signature(*signature_file);
  if (!signature) return error(Kind::BadSignature, signature.error());
  if (auto ok = minisign::verify(*key, *signature, package); !ok) {
    return error(Kind::BadSignature, ok.error());
  }
  // Read only after the signature check has passed. A signature that names no version is refused,
  // as nothing would tie the package to this release.
  auto versions = named_versions(signature->trusted_comment);
  if (versions.empty()) {
    return error(Kind::VersionMissing, "the signature names no version");
  }
  for (std::string_view v : versions) {
    // Every version named must equal the record's, compared as text: for 1.3.0, a comment with
    // both 1.3.0 and 1.2.0 fails. This keeps a correctly signed older package from being installed
    // under a newer number in the manifest.
    if (v != record.version) {
      return error(Kind::VersionMismatch, "the signature is for version " + std::string(v));
    }
  }
  return Ok{};
}

UpdaterResult<void> Updater::install(const UpdateRecord& record, std::string_view package,
                                     const fs::path& appimage) const {
  // The bytes come from the caller, so what is about to be written is verified here, whatever was
  // checked at download.
  if (auto ok = verify(record, package); !ok) return ok;
  // The temporary file sits beside the target because a rename works only within one file system.
  // For "k.AppImage" the name is a dot, "k.AppImage", a random id and ".novo", so repeated
  // attempts do not collide.
  fs::path temp = appimage.parent_path() /
                  ("." + utf8_lossy(appimage.filename().native()) + "." + uuid_v4() + ".novo");
  if (auto ok = replace_file(temp, appimage, package); !ok) return error(Kind::Other, ok.error());
  return Ok{};
}

}  // namespace kestrun::setup
