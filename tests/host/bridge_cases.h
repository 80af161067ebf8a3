#pragma once

// The page's view of the bridge, shared by every host's tests: what a message from the page (or
// from a document of another origin) makes the page receive, and what the window is asked to
// do. Each host runs these cases through its own channel to the page.

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/app/dispatcher.h"
#include "host/common/page_bridge.h"

namespace varnok::host::testing {

// Records what the page asked of the window; every dialog answers at once.
class FakeHostWindow final : public HostWindow {
 public:
  std::vector<std::string> calls;

  void set_title(const std::string& title) override { calls.push_back("setTitle " + title); }
  Json inner_size() override { return Json{{"width", 1200}, {"height", 1320}}; }
  Json outer_size() override { return Json{{"width", 1216}, {"height", 1390}}; }
  double scale_factor() override { return 2.0; }
  Json current_monitor() override {
    return Json{{"workArea", {{"width", 3840}, {"height", 2100}}}};
  }
  void set_inner_size(LogicalSize size) override {
    calls.push_back("setSize " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  void confirm(const ConfirmCall& call, std::function<void(bool)> answer) override {
    calls.push_back("confirm " + call.kind + "|" + call.title + "|" + call.ok_label + "|" +
                    call.cancel_label + "|" + call.message);
    answer(true);
  }
  void open_file(const OpenFileCall& call,
                 std::function<void(std::optional<std::string>)> answer) override {
    std::string filters;
    for (const FileFilter& filter : call.filters)
      filters += filter.name + ":" + std::to_string(filter.extensions.size()) + " ";
    calls.push_back("openFile " + filters);
    answer(std::string("C:\\images\\varnok-7.0.9-0123456789abcdef.img"));
  }
  void message_box(const std::string& message, std::function<void()> done) override {
    calls.push_back("messageBox " + message);
    done();
  }
  void ask_box(const std::string& message, std::function<void(bool)> answer) override {
    calls.push_back("askBox " + message);
    answer(false);
  }
  CommandAnswer open_link(const std::string& url) override {
    calls.push_back("openLink " + url);
    return Json(nullptr);
  }
};

// Runs blocking commands when the test says so, as a worker thread would later.
class QueuedRunner final : public TaskRunner {
 public:
  void run(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void run_all() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<std::function<void()>> tasks_;
};

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

// A dispatcher started with "--reset", with the few bodies the cases use. The main thread's
// queue is the test's: `settle` runs the workers and then everything posted to the main thread.
struct DispatcherRig {
  SharedState shared;
  NoEvents events;
  QueuedRunner workers;
  std::deque<std::function<void()>> main_queue;
  std::optional<int> exit_code;
  CommandDispatcher dispatcher{
      {bodies(), shared, events, workers, {"--reset"}, [this](int code) { exit_code = code; }}};

  static CommandBodies bodies() {
    CommandBodies made;
    made.list_flash_targets = [] { return Result<std::vector<FlashTarget>>(); };
    made.relaunch_as_admin = [] { return Result<RelaunchOutcome>(RelaunchOutcome::Started); };
    made.start_flash = [](const StartFlashRequest&, EventSink&, CardClaim) {
      return Result<StartFlashResult>(StartFlashResult{std::nullopt, true});
    };
    return made;
  }
  std::function<void(std::function<void()>)> post_to_main() {
    return [this](std::function<void()> task) { main_queue.push_back(std::move(task)); };
  }
  void settle() {
    workers.run_all();
    while (!main_queue.empty()) {
      auto task = std::move(main_queue.front());
      main_queue.pop_front();
      task();
    }
  }
};

struct BridgeCase {
  const char* name;
  bool from_page;  // false: posted by a document of another origin
  const char* message;
  std::vector<std::string> scripts;       // what the page receives, in order
  std::vector<std::string> window_calls;  // what the window was asked
  std::optional<int> exit_code = std::nullopt;
};

// Shown by the test runner (and in ctest's listing) as the case's name, not its raw bytes.
inline void PrintTo(const BridgeCase& c, std::ostream* out) {
  *out << c.name;
}

// Names each parameterised test after its case.
struct CaseName {
  template <typename Param>
  std::string operator()(const Param& param) const {
    return param.param.name;
  }
};

inline std::string reply(int id, const char* ok, const char* value) {
  return "window.__varnokHostReceive&&window.__varnokHostReceive.reply(" + std::to_string(id) +
         "," + ok + "," + value + ");";
}

inline std::vector<BridgeCase> bridge_cases() {
  return {
      {"AppVersion",
       true,
       R"({"id":1,"op":"appVersion","args":null})",
       {reply(1, "true", "\"1.2.1\"")},
       {}},
      {"InlineCommand",
       true,
       R"({"id":2,"op":"invoke","args":{"command":"should_reset_preferences","args":null}})",
       {reply(2, "true", "true")},
       {}},
      {"BlockingCommand",
       true,
       R"({"id":3,"op":"invoke","args":{"command":"list_flash_targets"}})",
       {reply(3, "true", "[]")},
       {}},
      {"UnknownCommand",
       true,
       R"({"id":4,"op":"invoke","args":{"command":"format_disk"}})",
       {reply(4, "false", "\"command format_disk not found\"")},
       {}},
      {"RefusedOperation",
       true,
       R"({"id":5,"op":"close"})",
       {reply(5, "false", "\"operation `close` is not permitted\"")},
       {}},
      {"NoIdNoAnswer", true, R"({"op":"appVersion"})", {}, {}},
      {"SetTitle",
       true,
       R"({"id":6,"op":"setTitle","args":{"title":"Varnok Flasher v1.2.1"}})",
       {reply(6, "true", "null")},
       {"setTitle Varnok Flasher v1.2.1"}},
      {"SetSizeKeepsTheMinimum",
       true,
       R"({"id":7,"op":"setSize","args":{"width":300,"height":700.6}})",
       {reply(7, "true", "null")},
       {"setSize 420x701"}},
      {"CurrentMonitor",
       true,
       R"({"id":8,"op":"currentMonitor"})",
       {reply(8, "true", R"({"workArea":{"width":3840,"height":2100}})")},
       {}},
      {"ScaleFactor", true, R"({"id":9,"op":"scaleFactor"})", {reply(9, "true", "2.0")}, {}},
      {"ConfirmWithKindTitleAndLabels",
       true,
       R"({"id":10,"op":"confirm","args":{"message":"Erase the card?","title":"Flash","kind":"warning","okLabel":"Erase","cancelLabel":"Keep"}})",
       {reply(10, "true", "true")},
       {"confirm warning|Flash|Erase|Keep|Erase the card?"}},
      {"OpenFileWithFilter",
       true,
       R"({"id":11,"op":"openFile","args":{"multiple":false,"filters":[{"name":"Images","extensions":["img","gz","zip"]}]}})",
       {reply(11, "true", R"("C:\\images\\varnok-7.0.9-0123456789abcdef.img")")},
       {"openFile Images:3 "}},
      {"AllowedLink",
       true,
       R"({"id":12,"op":"openLink","args":{"url":"https://varnok.io/"}})",
       {reply(12, "true", "null")},
       {"openLink https://varnok.io/"}},
      {"RefusedLink",
       true,
       R"({"id":13,"op":"openLink","args":{"url":"file:///C:/x.exe"}})",
       {reply(13, "false",
              "\"invalid arguments for `openLink`: only http, https, mailto and tel links are "
              "opened\"")},
       {}},
      {"OtherOriginIgnored",
       false,
       R"({"id":14,"op":"invoke","args":{"command":"should_reset_preferences"}})",
       {},
       {}},
      {"OtherOriginCannotOpenDialogs",
       false,
       R"({"id":15,"op":"confirm","args":{"message":"x"}})",
       {},
       {}},
      // The elevated copy has started: this copy ends and the page gets no answer.
      {"RelaunchEndsTheProcess",
       true,
       R"({"id":16,"op":"invoke","args":{"command":"relaunch_as_admin"}})",
       {},
       {},
       0},
  };
}

inline const std::string kProgressEventScript =
    R"(window.__varnokHostReceive&&window.__varnokHostReceive.event("flash-progress",{"percent":40,"phase":"flash"});)";

}  // namespace varnok::host::testing
