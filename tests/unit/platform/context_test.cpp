// Execution contexts: resume/suspend through the owner, and bodies handing the CPU straight to one
// another, in both back ends (the sanitizer build runs the ucontext one).
#include "platform/kernel/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::kernel {
namespace {

struct Script {
  std::vector<std::string> log;
  ExecutionContext* a = nullptr;
  ExecutionContext* b = nullptr;
};

Script* g_script = nullptr;

// A hands over to B twice and suspends to the owner in between; B suspends after each arrival.
void body_a(void*) {
  g_script->log.push_back("a1");
  g_script->a->switch_to(*g_script->b);
  g_script->log.push_back("a2");
  g_script->a->suspend();
  g_script->log.push_back("a3");
  g_script->a->switch_to(*g_script->b);
  g_script->log.push_back("a4");
  for (;;) {
    g_script->a->suspend();
  }
}

void body_b(void*) {
  int arrivals = 0;
  for (;;) {
    ++arrivals;
    g_script->log.push_back("b" + std::to_string(arrivals));
    if (arrivals == 2) {
      // Back to A directly: it goes on after its second switch.
      g_script->b->switch_to(*g_script->a);
      g_script->log.push_back("b-back");
    }
    g_script->b->suspend();
  }
}

TEST(ExecutionContext, SwitchToRunsTheNextBodyAndItsSuspendReturnsToTheOwner) {
  Script script;
  g_script = &script;
  ExecutionContext a(&body_a, nullptr);
  ExecutionContext b(&body_b, nullptr);
  script.a = &a;
  script.b = &b;

  a.resume(); // a1, then B's first run suspends to us
  script.log.push_back("owner1");
  a.resume(); // A goes on after its switch: a2, suspends
  script.log.push_back("owner2");
  a.resume(); // a3, switch to B (b2), B switches to A (a4), A suspends
  script.log.push_back("owner3");
  b.resume(); // B goes on after its switch back to A
  script.log.push_back("owner4");

  const std::vector<std::string> expected{"a1", "b1", "owner1", "a2",     "owner2", "a3",
                                          "b2", "a4", "owner3", "b-back", "owner4"};
  EXPECT_EQ(script.log, expected);
  g_script = nullptr;
}

} // namespace
} // namespace tavrel::kernel
