#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "CurlSupport.h"
#include "net/Http.h"
#include "net/Transfer.h"

namespace pcutil {

using namespace netdetail;

namespace {

struct DownloadState {
  CURL* easy = nullptr;
  std::string path;
  std::string temp;  // the bytes go here and the file is renamed to `path` when complete
  FilePtr file;
  bool isHttp = true;  // ftp:// answers with FTP reply codes, which are no HTTP status
  bool createFailed = false;
  bool writeFailed = false;
  bool stopped = false;
  const DownloadProgressFn* progress = nullptr;
  std::int64_t done = 0;

  // The local file is created once a response is there, before its status is looked at,
  // so a refused download leaves the empty file behind.
  bool Create() {
    if (file) return true;
    file.reset(std::fopen(temp.c_str(), "wb"));
    if (!file) createFailed = true;
    return !createFailed;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<DownloadState*>(self);
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    if (!s->Create() || (s->isHttp && code > 200)) return 0;
    const size_t n = size * count;
    if (std::fwrite(data, 1, n, s->file.get()) != n) {
      s->writeFailed = true;
      return 0;
    }
    s->done += static_cast<std::int64_t>(n);
    if (s->progress && *s->progress) {
      curl_off_t length = -1;
      curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (!(*s->progress)(s->done, length > 0 ? static_cast<std::int64_t>(length) : 0)) {
        s->stopped = true;
        return 0;
      }
    }
    return n;
  }
};

}  // namespace

int DownloadToFile(const std::u16string& address, const std::u16string& localPath,
                   const TlsPolicy& tls, std::string* error, const DownloadProgressFn& progress) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  DownloadState state;
  state.path = ToFsPath(localPath);
  {
    // Unique per download: two articles may save files of the same name at the same time.
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path p(state.path);
    state.temp = (p.parent_path() / (".rizede-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(++serial) + ".part"))
                     .string();
  }
  std::error_code ec;
  std::filesystem::remove(state.path, ec);
  // Whatever ends the download early, no half file is left under the wanted name.
  struct DropTemporary {
    DownloadState& s;
    ~DropTemporary() {
      s.file.reset();
      std::error_code ignored;
      std::filesystem::remove(s.temp, ignored);
    }
  } dropTemporary{state};
  auto local = [&](const std::string& why) {
    if (error) *error = why;
    return -2;
  };
  EasyPtr easy = NewEasy();
  if (!easy) return fail("cannot create a transfer handle");
  CURL* h = easy.get();
  state.easy = h;
  state.progress = &progress;
  state.isHttp = !(address.size() >= 4 && (address[0] | 0x20) == u'f' &&
                   (address[1] | 0x20) == u't' && (address[2] | 0x20) == u'p' && address[3] == u':');
  const std::string url = EscapeUrlPath(Utf16ToUtf8(address));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  ApplyCommonOptions(h);
  if (state.isHttp) ShareConnections(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, Utf16ToUtf8(kDefaultUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (state.isHttp) {
    HttpAddress parsed;
    ParseHttpAddress(address, parsed);
    ApplyTls(h, tls, parsed.Host);
  }
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 16384L);
  SlistPtr headers;
  if (!SlistAppend(headers, "Accept: */*") || !SlistAppend(headers, "Pragma: no-cache"))
    return fail("out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DownloadState::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool answered = status > 0 || (rc == CURLE_OK);
  if (!answered) return fail(CurlErrorText(rc, detail));  // nothing reached the server: no file
  if (!state.Create()) return local("cannot create " + state.path);
  if (state.writeFailed) return local("cannot write " + state.path);
  if (state.stopped) return fail("stopped");
  auto finish = [&] {
    const bool closed = std::fclose(state.file.release()) == 0;
    return closed && std::rename(state.temp.c_str(), state.path.c_str()) == 0;
  };
  if (state.isHttp && status > 200) {
    // A refused download leaves the empty file behind, as it always did.
    finish();
    return fail("HTTP status " + std::to_string(status));
  }
  if (rc != CURLE_OK) return fail(CurlErrorText(rc, detail));
  if (std::fflush(state.file.get()) != 0 || !finish()) return local("cannot write " + state.path);
  return 1;
}

}  // namespace pcutil
