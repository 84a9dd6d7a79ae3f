// The frame path for a game server's frame to a page, after the game router: handed to the
// page's thread at the end of the reader's pass (executors' end-of-pass hook), then encoded and
// queued there on the page's connection (wsConnection.cpp), which that thread flushes.

#include "serverCommunication/pageDelivery.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "platform/executors/executors.h"

namespace serverCommunication {

namespace {

namespace asio = boost::asio;

struct PageFrame {
  ws::ConnPtr page;
  std::int64_t status, cmdID, cmdNumber;
  std::string args;
};

void write(const PageFrame& f) {
  if (auto err = f.page->WriteBinary(orvProtocol::SendMessageToClient(f.status, f.cmdID, f.cmdNumber, f.args)))
    logger::Minecraft.Warning("write:", err);
}

/// The frames this thread's pass handed over to the pages of one other thread, in order.
struct Handover {
  asio::io_context* home;
  std::vector<PageFrame> frames;
};

// A pass that reads a long burst (a game server's frames for every page) hands each thread its
// frames by this many at a time rather than all at the end: that thread starts on them while the
// reader reads on, instead of the two taking turns.
constexpr std::size_t handoverFrames = 128;

// Null on a thread that runs no end-of-pass hooks: there every frame is written at once.
thread_local std::vector<Handover>* handovers = nullptr;

void writeAll(std::vector<PageFrame>& frames) {
  // A write that throws (out of memory) loses its own frame alone.
  for (const PageFrame& f : frames) {
    try {
      write(f);
    } catch (...) {
      logger::Minecraft.Error("write:", executors::WhatOf(std::current_exception()));
    }
  }
}

void send(Handover& h) {
  asio::post(*h.home, [frames = std::move(h.frames)]() mutable { writeAll(frames); });
  h.frames = {};
}

/// Each I/O thread's handovers, made before its first pass.
void startHandoversOnThisThread() {
  thread_local std::vector<Handover> ofThisThread;
  handovers = &ofThisThread;
}

void handOverThisPass() {
  for (Handover& h : *handovers)
    if (!h.frames.empty()) send(h);
}

}  // namespace

void DeliverToPage(ws::ConnPtr page, std::int64_t status, std::int64_t cmdID, std::int64_t cmdNumber,
                   std::string args) {
  asio::io_context* home = page->Home();
  PageFrame frame{std::move(page), status, cmdID, cmdNumber, std::move(args)};
  if (handovers == nullptr || home == nullptr || executors::IsCurrent(*home)) {
    write(frame);
    return;
  }
  auto h = std::find_if(handovers->begin(), handovers->end(), [home](const Handover& x) { return x.home == home; });
  if (h == handovers->end()) h = handovers->insert(handovers->end(), Handover{home, {}});
  h->frames.push_back(std::move(frame));
  if (h->frames.size() >= handoverFrames) send(*h);
}

executors::PassHooks DeliveryPassHooks() { return {startHandoversOnThisThread, handOverThisPass}; }

}  // namespace serverCommunication
