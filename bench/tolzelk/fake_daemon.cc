// A stand-in daemon for the client's end-to-end timing: REST v3 answers of a daemon holding
// `tasks` running tasks (two plugins each), served on a Unix socket until standard input closes.
//
//   zelk-bench-fake-daemon /tmp/b/z.sock 1000 &
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "testing/fakehttp/fakehttp.h"

namespace {

// Answers REST paths with JSON put together by string formatting, with no task running behind it.
// main renders the task list once, before the server starts, and every list request gets that same
// text, while Details formats a new answer from whatever id the path carries. Once the server is
// up, the main thread only waits on standard input, and end of file there ends the process.
std::string TaskList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Doubled braces come out as single ones, and {0:04} pads to at least four digits: i = 7 gives
    // task-0007 with a hit_count of 7.
    out += fmt::format(
        R"({{"id":"task-{0:04}","href":"/v3/tasks/task-{0:04}","name":"Task-{0:04}",)"
        R"("deadline":"5s","creation_timestamp":1767348000,"last_run_timestamp":1767348100,)"
        R"("hit_count":{0},"task_state":"Running"}})",
        i);
  }
  return out + "]";
}

std::string Details(const std::string& id) {
  // Braces are single here because this text goes in as an argument, which fmt copies without
  // reading it as a format.
  constexpr char kHistory[] =
      R"({"collect":{"recent_events":[{"err":"<nil>","locked_time":"2026-01-02T10:00:00Z",)"
      R"("locking_time":"2026-01-02T10:00:00Z","status":"ok","unlocked_time":)"
      R"("2026-01-02T10:00:00.25Z"}],"recent_errors":[]},"publish":{"recent_events":[{"err":)"
      R"("<nil>","locked_time":"2026-01-02T10:00:01Z","locking_time":"2026-01-02T10:00:01Z",)"
      R"("status":"ok","unlocked_time":"2026-01-02T10:00:01.5Z"}],"recent_errors":[]}})";
  std::string plugins;
  for (const char* p : {"mock", "mock-file"}) {
    if (!plugins.empty()) plugins += ",";
    plugins += fmt::format(
        R"({{"counters":{{"collect_requests":10,"total_metrics":30}},"loaded":)"
        R"("2026-01-02T09:00:00Z","processing_times":{{"total":1,"average":1,"maximum":1}},)"
        R"("last_measurement":{{"timestamp":"2026-01-02T10:00:01Z","processed_metrics":3,)"
        R"("duration":1500000}},"href":"/v3/plugins/x","name":"{0}","type":"collector",)"
        R"("version":"1.0.0","key":"collector/{0}/local/1.0.0","history":{1}}})",
        p, kHistory);
  }
  return fmt::format(
      R"([{{"id":"{0}","href":"/v3/tasks/{0}","name":"Task-{0}","deadline":"5s",)"
      R"("last_run_timestamp":1767348100,"task_state":"Running","schedule":{{"type":"windowed",)"
      R"("interval":"1s"}},"plugins_used":[{1}]}}])",
      id, plugins);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelk-bench-fake-daemon <socket path> <number of tasks>\n";
    return 2;
  }
  const std::string list = TaskList(std::stoi(argv[2]));
  auto server = zelk::testing::fakehttp::Server::StartUnix(
      argv[1], [&](const zelk::testing::fakehttp::Request& r) {
        using zelk::testing::fakehttp::Response;
        if (r.path == "/v3/tasks") return Response{.body = list};
        // The prefix has 10 characters, so /v3/tasks/task-0007 yields task-0007. The id is not
        // looked up: one beyond the list gets details too.
        if (r.path.starts_with("/v3/tasks/")) return Response{.body = Details(r.path.substr(10))};
        if (r.path == "/v3/plugins") return Response{.body = "null"};
        return Response{.status = 404};
      });
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  // std::endl flushes. Into a pipe the word would otherwise stay buffered while the loop below
  // blocks.
  std::cout << "ready" << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
