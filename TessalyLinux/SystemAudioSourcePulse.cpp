#include "TessalyLinux/SystemAudioSourcePulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>

#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {
constexpr const char* monitorOfDefaultSink = "@DEFAULT_MONITOR@";
}

// One connection with its recording stream, living on libpulse's thread.
struct SystemAudioSourcePulse::Session {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* deadline = nullptr;
  bool timedOut = false;
  // Recording has started and nobody has stopped it: a failure from now on
  // is the server's, and is told once.
  bool recording = false;
  std::shared_ptr<Executor> queue;
  Handler handler;

  ~Session() { close(); }

  static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* session = static_cast<Session*>(self);
    session->timedOut = true;
    pa_threaded_mainloop_signal(session->loop, 0);
  }
  // With the loop locked.
  void dropDeadline() {
    if (!deadline) return;
    pa_threaded_mainloop_get_api(loop)->time_free(deadline);
    deadline = nullptr;
  }

  // On libpulse's thread, the loop locked.
  void lost() {
    if (!recording) return;
    recording = false;
    Log::warn(std::string("system sound stopped: ") + pa_strerror(pa_context_errno(context)));
  }
  static void onContextState(pa_context* c, void* self) {
    auto* session = static_cast<Session*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) session->lost();
    pa_threaded_mainloop_signal(session->loop, 0);
  }
  static void onStreamState(pa_stream* s, void* self) {
    auto* session = static_cast<Session*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) session->lost();
    pa_threaded_mainloop_signal(session->loop, 0);
  }
  static void onRead(pa_stream* s, size_t, void* self) {
    auto* session = static_cast<Session*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;  // nothing buffered
      if (data) {
        // A hole (data null) is skipped: it carries no sound.
        AudioSample sample;
        AudioBuffer buffer;
        buffer.channels = 2;
        buffer.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        sample.buffers.push_back(std::move(buffer));
        if (!session->handler) return;
        auto handler = session->handler;
        session->queue->post([handler, sample = std::move(sample)] { handler(sample); });
      }
      pa_stream_drop(s);
    }
  }

  // Connects and starts recording within `timeout`; the error's text on
  // failure.
  std::optional<std::string> open(const std::optional<std::string>& server, bool record,
                                  std::chrono::milliseconds timeout) {
    loop = pa_threaded_mainloop_new();
    if (!loop) return "cannot create the PulseAudio main loop";
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tessaly");
    if (!context) return "cannot create a PulseAudio context";
    pa_context_set_state_callback(context, &Session::onContextState, this);
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::string("cannot connect to PulseAudio: ") + pa_strerror(pa_context_errno(context));
    if (pa_threaded_mainloop_start(loop) < 0) return "cannot start the PulseAudio main loop";

    pa_threaded_mainloop_lock(loop);
    // A server that takes the connection and then never answers would
    // otherwise keep the caller waiting.
    deadline = pa_context_rttime_new(context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000,
                                     &Session::onDeadline, this);
    auto error = connectLocked(record, timeout);
    dropDeadline();
    pa_threaded_mainloop_unlock(loop);
    return error;
  }

  // The rest of open(), with the loop locked.
  std::optional<std::string> connectLocked(bool record, std::chrono::milliseconds timeout) {
    const std::string late = "the server did not answer within " + std::to_string(timeout.count()) + " ms";
    for (;;) {
      auto state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return std::string("cannot connect to PulseAudio: ") + pa_strerror(pa_context_errno(context));
      if (timedOut) return "cannot connect to PulseAudio: " + late;
      pa_threaded_mainloop_wait(loop);
    }
    if (!record) return std::nullopt;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream = pa_stream_new(context, "system sound", &spec, nullptr);
    if (!stream) return "cannot create a PulseAudio stream";
    pa_stream_set_state_callback(stream, &Session::onStreamState, this);
    pa_stream_set_read_callback(stream, &Session::onRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults ...
    attr.fragsize = 48000 * 2 * 4 / 100;    // ... but blocks of 10 ms
    if (pa_stream_connect_record(stream, monitorOfDefaultSink, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return std::string("cannot record system sound: ") + pa_strerror(pa_context_errno(context));
    for (;;) {
      auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state))
        return std::string("cannot record system sound: ") + pa_strerror(pa_context_errno(context));
      if (timedOut) return "cannot record system sound: " + late;
      pa_threaded_mainloop_wait(loop);
    }
    recording = true;
    return std::nullopt;
  }

  void close() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    dropDeadline();
    recording = false;
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
};

SystemAudioSourcePulse::SystemAudioSourcePulse(std::optional<std::string> server, std::chrono::milliseconds timeout)
    : server_(std::move(server)), timeout_(timeout) {}

SystemAudioSourcePulse::~SystemAudioSourcePulse() { stop(); }

std::optional<std::string> SystemAudioSourcePulse::start(std::shared_ptr<Executor> queue, Handler handler) {
  std::lock_guard lock(lock_);
  session_.reset();
  auto session = std::make_unique<Session>();
  session->queue = std::move(queue);
  session->handler = std::move(handler);
  if (auto error = session->open(server_, true, timeout_)) return error;
  session_ = std::move(session);
  return std::nullopt;
}

void SystemAudioSourcePulse::stop() {
  std::lock_guard lock(lock_);
  session_.reset();
}

bool SystemAudioSourcePulse::serverReachable(const std::optional<std::string>& server,
                                             std::chrono::milliseconds timeout) {
  Session probe;
  return !probe.open(server, false, timeout).has_value();
}

}  // namespace tessaly
