#include "cli/interruption.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <thread>

#include "cli/requests.h"
#include "cli/retries.h"

namespace ferrobin::cli {
namespace interruption {

// The id of the stream's parted upload, once it has one.
std::atomic<const std::string*> stream_upload_id{nullptr};

// What Ctrl-C writes before the put ends with status 130: replaced whole (the old text is never
// freed, the handler may be reading it) once the upload's id is known.
std::atomic<const std::string*> text{nullptr};
std::atomic<int> presses{0};
int wake[2] = {-1, -1};  // the handler wakes the stream's remover through it
const Settings* settings = nullptr;
std::string key;

void setText(const std::string& message) {
  static std::deque<std::string> texts;  // each stays where it is: the handler may be reading it
  texts.push_back((::isatty(2) ? "\r\x1b[K" : "") + message);
  text.store(&texts.back());
}

extern "C" void onInterrupt(int) {
  if (presses.fetch_add(1) == 0 && wake[1] >= 0) {
    stopping.store(true);
    (void)!::write(wake[1], "x", 1);
    return;
  }
  const std::string* t = text.load();
  if (t) (void)!::write(2, t->data(), t->size());
  ::_exit(130);
}

// The stream's remover: waits for Ctrl-C, stops the transfers, aborts the upload, ends the put.
void removeStreamOnInterrupt() {
  char c;
  while (::read(wake[0], &c, 1) < 0 && errno == EINTR) {
  }
  const std::string* id = stream_upload_id.load();
  if (!id) {  // nothing stored in parts yet; a single upload under way stores nothing when cut
    const std::string* t = text.load();
    if (t) (void)!::write(2, t->data(), t->size());
    ::_exit(130);
  }
  std::fprintf(stderr,
               "%sinterrupted: removing what was sent of upload %s (Ctrl-C again to leave it)\n",
               ::isatty(2) ? "\r\x1b[K" : "", id->c_str());
  for (int i = 0; i < 500 && requests_in_flight.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HttpClient client;
  HttpResult r = abortUpload(client, *settings, key, *id);
  if (r.status == 200 || r.status == 404) {
    std::fprintf(stderr, "interrupted: what was sent of upload %s is removed\n", id->c_str());
  } else {
    std::fprintf(stderr,
                 "interrupted: upload %s could not be removed; remove it with\n"
                 "  ferrobin-cli abort %s --upload-id %s\n",
                 id->c_str(), key.c_str(), id->c_str());
  }
  std::fflush(stderr);
  ::_exit(130);
}

}  // namespace interruption

void setInterruptText(const std::string& message) { interruption::setText(message); }

void announceStreamUpload(const std::string& upload_id) {
  static std::string announced;
  announced = upload_id;
  interruption::stream_upload_id.store(&announced);
}

void catchInterrupt(const Settings& s, const PutRequest& req, bool stream) {
  interruption::setText(stream ? "interrupted: a stream cannot be read again, so this upload "
                                 "cannot resume\n"
                               : "interrupted: run the same command again to resume\n");
  if (stream && ::pipe2(interruption::wake, O_CLOEXEC) == 0) {
    interruption::settings = &s;
    interruption::key = req.key;
    std::thread(interruption::removeStreamOnInterrupt).detach();
  }
  struct sigaction action {};
  action.sa_handler = interruption::onInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace ferrobin::cli
