// The intra-host link's queue of copies left to progress, on its own: how it
// hands out pieces, and what it reports once they end.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "link/local/copy_queue.h"
#include "util/status.h"

namespace {

using corvane::transport::CheckedRequest;
using corvane::transport::CopyQueue;
using corvane::transport::LinkSlot;
namespace status = corvane::transport;

// Drives a CopyQueue by hand, with no thread and no real copying: requests are pushed, pieces are
// taken and then ended with a chosen status. The fixture's push, take and end wrap those three
// steps, and each test changes their order or leaves pieces out to see when a request's owner is
// reported. The queue is shared by all steps of a test, so what one take returns depends on which
// earlier pieces have ended.
constexpr std::uint64_t kPiece = 1024;
constexpr std::uint64_t kPass = 4 * kPiece;

class Copies : public ::testing::Test {
 protected:
  // A request of `size` bytes at `remote`, owned by slot `n`.
  void push(bool is_read, std::uint64_t size, std::uint64_t remote, std::size_t n) {
    CheckedRequest request;
    request.is_read = is_read;
    // The same offset serves both sides, so a piece's local address can be checked from its remote
    // offset.
    request.local = local_.data() + remote;
    request.remote = remote;
    request.size = size;
    queue_.push(request, &slots_[n]);
  }
  std::vector<CopyQueue::Piece> take(std::size_t most = 64) { return queue_.take(kPass, kPiece, most); }
  // Ends every piece with `status`; the owners of the requests that ended.
  std::vector<LinkSlot*> end(const std::vector<CopyQueue::Piece>& pieces, std::int32_t with = status::kOk,
                             std::vector<std::int32_t>* statuses = nullptr) {
    std::vector<LinkSlot*> owners;
    for (const CopyQueue::Piece& piece : pieces) {
      CopyQueue::Ended ended{};
      // A false return means this piece reports no request, so ended is read only after true.
      if (!queue_.done(piece, with, &ended)) continue;
      owners.push_back(ended.owner);
      if (statuses != nullptr) statuses->push_back(ended.status);
    }
    return owners;
  }

  CopyQueue queue_;
  // Slots serve here as identities: the tests compare their addresses.
  LinkSlot slots_[4];
  std::vector<std::uint8_t> local_ = std::vector<std::uint8_t>(64 * kPiece);
};

TEST_F(Copies, ALargeRequestGoesAPieceATakeAndTheOnesBehindItGoWithIt) {
  push(false, 3 * kPiece + 5, 0, 0);
  push(false, 100, 8 * kPiece, 1);
  std::vector<CopyQueue::Piece> pieces = take();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].request.size, kPiece);
  EXPECT_EQ(pieces[0].request.remote, 0u);
  EXPECT_EQ(pieces[1].request.size, 100u);
  EXPECT_EQ(end(pieces), std::vector<LinkSlot*>{&slots_[1]}) << "the small request ends before the large one";

  std::uint64_t at = kPiece;
  std::vector<LinkSlot*> ended;
  // The 3077 bytes go as 1024, 1024, 1024 and 5. One 1024 went above, so this loop runs three
  // times, and ended keeps the last round's owners, those of the 5-byte tail.
  while (!(pieces = take()).empty()) {
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].request.remote, at);
    EXPECT_EQ(static_cast<std::uint8_t*>(pieces[0].request.local), local_.data() + at);
    at += pieces[0].request.size;
    ended = end(pieces);
  }
  EXPECT_EQ(at, 3 * kPiece + 5) << "the pieces cover the request exactly";
  EXPECT_EQ(ended, std::vector<LinkSlot*>{&slots_[0]});
  EXPECT_TRUE(queue_.empty());
}

TEST_F(Copies, ReadsWaitForTheWritesBeforeThemToEnd) {
  push(false, 100, 0, 0);
  push(true, 100, 0, 1);
  // This write is queued behind the read, so the first take must stop at one piece even though its
  // byte budget has room.
  push(false, 100, kPiece, 2);
  const std::vector<CopyQueue::Piece> writes = take();
  ASSERT_EQ(writes.size(), 1u) << "a take goes one way";
  EXPECT_TRUE(take().empty()) << "the read went before the write it follows ended";
  end(writes);
  const std::vector<CopyQueue::Piece> read = take();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].request.is_read);
  end(read);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(Copies, AFailedPieceEndsItsRequestOnceAndNoMoreOfItGoes) {
  push(false, 3 * kPiece, 0, 0);
  const std::vector<CopyQueue::Piece> first = take();
  // Taken before the first piece ends, so two pieces of one request are out and a third is still
  // queued.
  const std::vector<CopyQueue::Piece> second = take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  std::vector<std::int32_t> statuses;
  EXPECT_TRUE(end(first, status::kAccessDenied, &statuses).empty()) << "ended while a piece was still out";
  EXPECT_TRUE(take().empty()) << "a piece of a failed request went";
  // The last piece out ends with kOk, yet the request reports the earlier failure, and reports it
  // once.
  EXPECT_EQ(end(second, status::kOk, &statuses), std::vector<LinkSlot*>{&slots_[0]});
  EXPECT_EQ(statuses, std::vector<std::int32_t>{status::kAccessDenied});
  EXPECT_TRUE(queue_.empty());
}

TEST_F(Copies, ClearedRequestsEndUnreportedAndTheQueueIsIdleOnceTheirPiecesEnd) {
  push(false, 2 * kPiece, 0, 0);
  push(false, 100, 4 * kPiece, 1);
  // The limit of one piece leaves slot 1's request wholly queued, so clear() meets both a request
  // in flight and one not begun.
  const std::vector<CopyQueue::Piece> out = take(1);
  ASSERT_EQ(out.size(), 1u);
  queue_.clear();
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(end(out).empty()) << "a forgotten request was reported";
  // Must follow end(out): this thread is the one that ends the piece, so waiting earlier would
  // have nobody to wake it.
  queue_.wait_idle();
}

}  // namespace
