#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v2/shared.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::rest::server::v2 {

void ServeTaskWatch(api::Tasks& tasks, const std::string& id, api::ResponseWriter& w,
                    api::Request& r, const StreamOptions& o) {
  if (o.wg) o.wg->Add(1);
  struct Leave {
    const std::shared_ptr<pkg::sync::WaitGroup>& wg;
    ~Leave() {
      if (wg) wg->Done();
    }
  } leave{o.wg};
  const pkg::log::Entry lg =
      pkg::log::Entry().With("_module", "api").With("_block", "watch-task").With("task-id", id);
  if (o.log_steps) {
    lg.With("client", std::string(r.RemoteAddr())).Debug("request to watch task");
  }

  auto handler = std::make_shared<TaskWatchHandler>(o.module, o.hand_over_timeout);
  auto closer = tasks.WatchTask(id, handler);
  if (!closer) {
    const std::string text = closer.error().Text();
    o.fail(IsTaskNotFound(text) ? 404 : 500, text);
    return;
  }
  // Whatever the way out, the scheduler stops calling the handler before the stream ends.
  struct Close {
    TaskWatchHandler& handler;
    scheduler::TaskWatcherCloser& closer;
    ~Close() {
      handler.StreamEnded();
      (void)closer.Close();
    }
  } close{*handler, **closer};

  // "Access-Control-Allow-Origin" stays as the server's CORS filter set it.
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.LiftWriteLimit();
  w.WriteHeader(200);

  auto write = [&w](const StreamedTaskEvent& e) {
    std::string line = "data: ";
    line += e.ToJSON();
    line += "\n\n";
    (void)w.Write(line);
  };
  write({.EventType = std::string(kStreamOpen), .Message = "Stream opened", .Event = {}});
  (void)w.Flush();

  const pkg::sync::Context ctx = r.Context();
  auto next_flush = std::chrono::steady_clock::now() + o.flush_period;
  for (bool open = true; open;) {
    std::optional<HandedOver> handed;
    switch (pkg::sync::Select()
                .Closed(o.kill)
                .Done(ctx)
                .Until(next_flush)
                .Recv(handler->events(), &handed)
                .Run()) {
      case 0:
        if (o.log_steps) lg.Debug("service exiting; disconnecting client");
        (void)w.Flush();
        open = false;
        break;
      case 1:
        if (o.log_steps) lg.Debug("client disconnecting");
        (void)w.Flush();
        open = false;
        break;
      case 2:
        (void)w.Flush();
        next_flush = std::chrono::steady_clock::now() + o.flush_period;
        break;
      default: {
        if (!handed) {
          open = false;
          break;
        }
        StreamedTaskEvent* event = &handed->event;
        if (!handed->metrics.empty()) event->Event = ToStreamedMetrics(handed->metrics, o.module);
        if (o.log_steps) lg.With("task-watcher-event", event->EventType).Debug("new event");
        write(*event);
        const std::string_view type = event->EventType;
        if (type == kTaskStopped || type == kTaskEnded || type == kTaskDisabled) {
          (void)w.Flush();
          open = false;
        }
        break;
      }
    }
  }
  if (o.on_end) o.on_end(w);
}

}  // namespace zelk::mgmt::rest::server::v2
