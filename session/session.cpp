// The library's run: see session.h.
#include "session/session.h"

#include "board/check.h"
#include "board/host_text.h"
#include "board/task_memory.h"
#include "session/record.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tavrel::session {

namespace {

// The firmware's data as the program loaded it: captured before the process's first node runs.
TaskMemory* firmware_image(std::string* error) {
  // These statics last for the whole process, so the capture is tried once. A failure is kept as
  // well: later calls return the same message and null instead of capturing data that a run may
  // since have changed.
  static TaskMemory image;
  static bool captured = false;
  static std::string failure;
  if (!captured) {
    captured = true;
    if (!node::capture_firmware_image(image, &failure)) {
      failure = "the firmware's data cannot be put back between runs: " + failure;
    }
  }
  if (!failure.empty()) {
    *error = failure;
    return nullptr;
  }
  return &image;
}

} // namespace

bool Session::capture_firmware_image(std::string* error) {
  return firmware_image(error) != nullptr;
}

std::unique_ptr<Session> Session::create(const RunSpec& run_spec, int (*firmware_main)(),
                                         std::string* error, const Attachments& attachments) {
  TAVREL_CHECK(firmware_main != nullptr, "a session runs a firmware");
  TaskMemory* image = firmware_image(error);
  if (image == nullptr) {
    return nullptr;
  }
  std::unique_ptr<Session> session(new Session());
  session->firmware_main_ = firmware_main;
  node::RunOptions options;
  options.seed = run_spec.seed;
  options.duration = run_spec.duration;
  options.speed = attachments.speed;
  options.trace_out = attachments.trace_out;
  options.trace_out_is_file = attachments.trace_out_is_file;
  // The image goes back before the node is built and before any listener or host write, so nothing
  // an earlier session left in the firmware's data reaches this one. Restoring later would
  // overwrite whatever those steps had stored there.
  image->restore_snapshot();
  session->node_ = node::Node::build(run_spec.settings, options);
  session->table_ = HostTable::resolve(error);
  // The order matters: `attach` runs only once the table has resolved. On either failure the
  // partly built session is destroyed on return.
  if (!session->table_ || !session->attach(run_spec, attachments, error)) {
    return nullptr;
  }
  const HostTable& table = *session->table_;
  Board& board = session->node_->board();
  for (const TimedHostWrite& write : run_spec.host_writes) {
    // The write is captured by value because the caller's RunSpec may be gone when the callback
    // fires. The board and table are captured by reference; the table lives inside the
    // heap-allocated session, so returning the unique_ptr does not move it.
    board.timeline().at(write.at, [&board, &table, write] {
      write_host_word(board, table, write.element, write.word, "timed");
    });
  }
  return session;
}

bool Session::attach(const RunSpec& run_spec, const Attachments& attachments, std::string* error) {
  node::Node& node = *node_;
  if (run_spec.scenario) {
    // Stands in for an empty `serial_reader`, so that the scenario is handed a function it can
    // call.
    const std::function<void(bool)> no_reader = [](bool) {};
    scenario_ = sim::ScenarioRun::start(
        run_spec.scenario, node, attachments.serial_reader ? attachments.serial_reader : no_reader,
        error);
    if (!scenario_) {
      return false;
    }
  }
  if (attachments.first_listeners && !attachments.first_listeners(node, error)) {
    return false;
  }
  if (scenario_) {
    if (Uart* uart = node.uart()) {
      scenario_->hear_wire(*uart);
    }
  }
  // After the scenario, which hears a report's last byte before the report does.
  report_ = std::make_unique<node::RunReport>(node);
  if (scenario_) {
    scenario_->hear_reports(*report_);
  }
  // No later listeners counts as success; otherwise their result decides whether `create`
  // succeeds.
  return !attachments.later_listeners ||
         attachments.later_listeners(node, *report_, scenario_.get(), error);
}

Session::~Session() = default;

bool Session::run_until(Picoseconds until) {
  if (node_->ended()) {
    return false;
  }
  return node_->run_firmware_until(firmware_main_, until);
}

// Returns false on both paths, since the run has ended either way; a run that had already ended is
// not started again.
bool Session::run() {
  if (node_->ended()) {
    return false;
  }
  node_->run_firmware(firmware_main_);
  return false;
}

Picoseconds Session::now() const {
  return node_->board().now();
}

RunEnd Session::end_reason() const {
  return node_->board().end_reason();
}

std::optional<HostElement> Session::element(std::string_view name, std::string* error) const {
  // Spelled as every host spells it, with the same messages.
  return parse_host_element(name, error);
}

std::optional<double> Session::read(std::string_view name, std::string* error) const {
  const std::optional<HostElement> found = element(name, error);
  if (!found) {
    return std::nullopt;
  }
  // The table yields a raw 32-bit word; the variable's declared type decides how its bits become a
  // number.
  return host_value_as_number(kHostVariables[found->variable].type, table_->read(*found));
}

bool Session::write(std::string_view name, double value, std::string* error) {
  const std::optional<HostElement> found = element(name, error);
  if (!found) {
    return false;
  }
  const HostType type = kHostVariables[found->variable].type;
  std::uint32_t word = 0;
  // Must pass before any cast below, because converting an out-of-range double to an integer is
  // undefined. A double holds every 32-bit integer exactly, so the limits compare exactly. For
  // uint8, 255 passes, while 256, -1, 2.5 and NaN are refused.
  const auto whole_in = [&](double low, double high, const char* type_name) {
    if (!std::isfinite(value) || value != std::floor(value) || value < low || value > high) {
      *error = std::string(name) + " takes a whole number from " +
               std::to_string(static_cast<long long>(low)) + " to " +
               std::to_string(static_cast<long long>(high)) + " (" + type_name + ")";
      return false;
    }
    return true;
  };
  switch (type) {
  case HostType::int32:
    if (!whole_in(std::numeric_limits<std::int32_t>::min(),
                  std::numeric_limits<std::int32_t>::max(), "int")) {
      return false;
    }
    // Goes through the signed type first, so that a negative value wraps in a defined way: -1
    // becomes 0xFFFFFFFF.
    word = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    break;
  case HostType::uint32:
    if (!whole_in(0, std::numeric_limits<std::uint32_t>::max(), "uint32")) {
      return false;
    }
    word = static_cast<std::uint32_t>(value);
    break;
  case HostType::uint8:
    if (!whole_in(0, 255, "uint8")) {
      return false;
    }
    word = static_cast<std::uint32_t>(value);
    break;
  case HostType::float32: {
    const auto narrowed = static_cast<float>(value);
    // The narrowed value needs its own test: 1e39 is finite as a double but becomes infinity as a
    // float.
    if (!std::isfinite(value) || !std::isfinite(narrowed)) {
      *error = std::string(name) + " takes a finite float";
      return false;
    }
    std::memcpy(&word, &narrowed, sizeof word);
    break;
  }
  }
  // Reached only after the value has passed its type's check, so a refused write leaves the
  // variable untouched.
  write_host_word(node_->board(), *table_, *found, word, "session");
  return true;
}

bool Session::change_setting(std::string_view key, std::string_view value, std::string* error) {
  return node_->change_setting(key, value, error);
}

const sim::RunRecord& Session::record(sim::RunRecorder* recorder, bool figures) {
  TAVREL_CHECK(node_->ended(), "a run's record is made only once it has ended");
  // Only the first call uses `recorder` and `figures`; later calls return the stored record
  // whatever they pass. A first call with `figures` false and no scenario therefore leaves
  // `figures()` null from then on.
  if (!record_) {
    // The report is finished before `record_run`, which reads its figures.
    report_->finish(node_->board().pacer().wall_seconds());
    record_ = record_run(*node_, *report_, recorder, scenario_.get(), figures);
  }
  return *record_;
}

std::optional<RunSpec> scenario_spec(const std::string& path, std::optional<Picoseconds> duration,
                                     std::string* error) {
  sim::ScenarioContext context{&node::settings_registry(), HostWritePolicy(), duration,
                               &node::runtime_changeable, node::RunReport::figure_names()};
  std::optional<sim::Scenario> loaded = sim::load_scenario(path, context, error);
  if (!loaded) {
    return std::nullopt;
  }
  RunSpec run_spec;
  run_spec.seed = loaded->seed.value_or(1);
  run_spec.duration = duration ? duration : loaded->duration;
  for (const SettingAssignment& input : loaded->inputs) {
    run_spec.settings.assign(input);
  }
  // Moved last, because the seed, duration and inputs above are still read from `loaded`.
  run_spec.scenario = std::make_shared<const sim::Scenario>(std::move(*loaded));
  return run_spec;
}

} // namespace tavrel::session
