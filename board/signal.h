// One kind of event a part of the node publishes, and the parts that subscribed to hear it: the
// one way every peripheral's output (a byte queued or gone from the UART's wire, a GPIO level
// change, an I2C transfer's end) reaches the run report, the serial sinks, the waveform, the
// scenario and the pictures. (Not the converters' input signals: those are devices/signal.h.)
//
// Contract:
// - A subscriber is a function pointer and a context pointer. `subscribe<&T::method>(object)`
//   calls `object.method(event)`; `subscribe(callable)` calls a callable object the caller keeps
//   (a named lambda: a temporary does not bind); `subscribe(handler, context)` is the plain form.
//   The signal stores pointers only: whatever a subscription points at must outlive the signal's
//   last publish. Subscriptions are never removed (the node's parts live as long as its run).
// - `seal()` ends subscribing for good: a later `subscribe` is an internal error (it aborts,
//   board/check.h). The node seals its parts' signals as its run starts, so no observer can come
//   late and miss the events before it (a ledger that does not add up, a page without its start).
// - `publish(event)` calls every subscriber once, in the order they subscribed, each with the same
//   event, before it returns. A subscriber that subscribes another one while a publish runs is
//   allowed (on a signal not sealed yet); the new subscriber hears the next event, not this one.
// - Cost: with no subscriber, `publish` is one test and a branch (the event is built only if the
//   publisher asks `has_subscribers()` first, as a publisher whose event costs work to build does).
//   With subscribers it is one indirect call each; it never allocates. `subscribe` may allocate
//   (from the second subscriber on).
// - Single-threaded, as the node; no lock.
#pragma once

#include "board/check.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrel {

template <typename Event> class Signal {
public:
  using Handler = void (*)(void* context, const Event& event);

  Signal() = default;
  // Subscribers point at the signal's owner's neighbours, not at the signal: a copy would deliver
  // to them twice over.
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void subscribe(Handler handler, void* context) {
    TAVREL_CHECK(!sealed_, "every subscriber of a node's signal subscribes before the run starts");
    if (first_.handler == nullptr) {
      first_ = Subscriber{handler, context};
    } else {
      rest_.push_back(Subscriber{handler, context});
      ++more_;
    }
  }

  template <auto Method, typename T> void subscribe(T& object) {
    subscribe([](void* context, const Event& event) { (static_cast<T*>(context)->*Method)(event); },
              as_context(object));
  }

  template <typename Callable> void subscribe(Callable& callable) {
    subscribe([](void* context, const Event& event) { (*static_cast<Callable*>(context))(event); },
              as_context(callable));
  }

  void seal() { sealed_ = true; }

  bool has_subscribers() const { return first_.handler != nullptr; }
  std::size_t subscribers() const { return has_subscribers() ? 1 + more_ : 0; }

  void publish(const Event& event) const {
    if (first_.handler == nullptr) {
      return;
    }
    // Counted before the first call: a subscriber it adds hears the next event.
    const std::size_t more = more_;
    first_.handler(first_.context, event);
    if (more != 0) {
      publish_rest(event, more);
    }
  }

private:
  // The handler casts it back to what it was, const included.
  template <typename T> static void* as_context(T& object) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(object)));
  }

  struct Subscriber {
    Handler handler = nullptr;
    void* context = nullptr;
  };

  void publish_rest(const Event& event, std::size_t count) const {
    // By index: a subscription made meanwhile may move the vector.
    for (std::size_t i = 0; i < count; ++i) {
      const Subscriber subscriber = rest_[i];
      subscriber.handler(subscriber.context, event);
    }
  }

  Subscriber first_;
  std::size_t more_ = 0; // rest_.size(), kept where publish reads it in one load
  std::vector<Subscriber> rest_;
  bool sealed_ = false; // read by subscribe only, never by publish
};

} // namespace tavrel
