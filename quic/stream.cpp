#include "quic/stream.h"

namespace quic {

std::shared_ptr<Stream> newStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                  bool supportsResetStreamAt) {
  auto s = std::make_shared<Stream>(Stream::token{}, id, std::move(sender));
  // The halves hold their adapters through the stream's own count, so a
  // half that outlives the stream (frames in flight) finds them gone.
  s->sendStr_ = newSendStream(id, std::shared_ptr<streamSender>(s, &s->sendSender_), flowController,
                              supportsResetStreamAt);
  s->receiveStr_ = newReceiveStream(id, std::shared_ptr<streamSender>(s, &s->receiveSender_), flowController);
  return s;
}

Stream::Stream(token, protocol::StreamID id, std::weak_ptr<streamSender> sender)
    : streamID_(id), sender_(std::move(sender)) {}

utils::Error Stream::SetDeadline(std::chrono::system_clock::time_point t) {
  (void)SetReadDeadline(t);
  (void)SetWriteDeadline(t);
  return {};
}

void Stream::closeForShutdown(const utils::Error& err) {
  sendStr_->closeForShutdown(err);
  receiveStr_->closeForShutdown(err);
}

controlFrameResult Stream::getControlFrame(monotime::Time now) {
  controlFrameResult r = sendStr_->getControlFrame(now);
  if (r.Ok) {
    r.HasMore = true;  // the receiving half may have one too
    return r;
  }
  return receiveStr_->getControlFrame(now);
}

void Stream::halfCompleted(bool sendSide) {
  std::lock_guard<std::mutex> lock(completedMutex_);
  bool& mine = sendSide ? sendStreamCompleted_ : receiveStreamCompleted_;
  const bool other = sendSide ? receiveStreamCompleted_ : sendStreamCompleted_;
  if (mine) return;
  mine = true;
  // Reported under the mutex, so that the connection hears of the stream
  // exactly once, from whichever half finishes last.
  if (other) {
    if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onStreamCompleted(streamID_);
  }
}

void Stream::uniStreamSender::onHasConnectionData() {
  if (const std::shared_ptr<streamSender> s = s_.sender_.lock()) s->onHasConnectionData();
}

void Stream::uniStreamSender::onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter>) {
  // The framer polls the whole stream, which merges both halves.
  if (const std::shared_ptr<streamSender> s = s_.sender_.lock()) s->onHasStreamControlFrame(id, s_.shared_from_this());
}

void Stream::uniStreamSender::onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream> str) {
  if (const std::shared_ptr<streamSender> s = s_.sender_.lock()) s->onHasStreamData(id, std::move(str));
}

void Stream::uniStreamSender::onStreamCompleted(protocol::StreamID) {
  s_.halfCompleted(sendSide_);
}

}  // namespace quic
