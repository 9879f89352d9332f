// The interfaces through which trace events leave the stack.
//
// The stack builds event records (quic/qlog) and hands them to a Recorder;
// it contains no recorder, trace or output format of its own. An application
// that wants traces supplies a Trace, from which each connection takes one
// Recorder, and an Encoder for the format it writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quic/internal/utils/error.h"

namespace quic::qlogwriter {

// A sink for structured values, in the shape of a JSON token stream: objects
// of key/value members and arrays of values. Events call it in a valid order
// (a Key before every object member, balanced Begin/End). Failures are sticky
// and reported by Err().
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // The key of the next object member.
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view v) = 0;
  virtual void Int(int64_t v) = 0;
  virtual void Uint(uint64_t v) = 0;
  virtual void Float(double v) = 0;
  virtual void Bool(bool v) = 0;
  // The first failure, if any.
  virtual utils::Error Err() const = 0;
};

// One trace event: an immutable value that owns everything it refers to, so
// that it may be kept and encoded later, on another thread.
class Event {
 public:
  virtual ~Event() = default;
  // Writes the event's data (one object, without the event's name and time)
  // to enc. Instants inside the event are written relative to `time`, the
  // instant at which the event is encoded as having happened.
  [[nodiscard]] virtual utils::Error Encode(Encoder& enc, std::chrono::system_clock::time_point time) const = 0;
  // The qlog event name, for example "transport:packet_sent".
  virtual std::string_view Name() const = 0;
};

// Receives the events of one producer (a connection, the transport).
// Implementations must accept calls from several threads at once.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Called once, when the producer ends; no event follows.
  [[nodiscard]] virtual utils::Error Close() = 0;
  // The recorder owns the event from here on.
  virtual void RecordEvent(std::unique_ptr<Event> event) = 0;
};

// A trace that several producers may write to.
class Trace {
 public:
  virtual ~Trace() = default;
  virtual std::shared_ptr<Recorder> AddProducer() = 0;
  // Whether the trace takes events of the named qlog schema.
  virtual bool SupportsSchemas(std::string_view schema) const = 0;
};

// Records the event that make() returns (an event value or a
// std::unique_ptr to one), calling make() only when a recorder is set:
// without a tracer no event is built at all.
template <class Make>
inline void Record(Recorder* r, Make&& make) {
  if (r == nullptr) return;
  auto ev = std::forward<Make>(make)();
  using E = decltype(ev);
  if constexpr (std::is_convertible_v<E, std::unique_ptr<Event>>) {
    r->RecordEvent(std::move(ev));
  } else {
    r->RecordEvent(std::make_unique<E>(std::move(ev)));
  }
}

}  // namespace quic::qlogwriter
