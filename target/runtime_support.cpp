// What the C++ runtime asks of a bare-metal image that has no heap, no exceptions and no exit.
//
// - A pure virtual call (only possible through a half-constructed object) is a fault here.
// - Nothing is ever destroyed at exit, so there is no DSO handle to register destructors with
//   (-fno-use-cxa-atexit keeps the compiler from asking).
#include "semihosting.h"
#include "startup.h"

extern "C" [[noreturn]] void __cxa_pure_virtual() {
  target::semihosting::write("tavrel-target: pure virtual call\n");
  target::semihosting::exit(target::kExitFault);
}
