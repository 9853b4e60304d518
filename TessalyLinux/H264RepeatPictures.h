#pragma once
// Repeats of a still picture that cost no encoding. The session hands its
// last picture to the encoder again every half second while the screen
// stands still; once the encoder has nothing left to improve (its last two
// pictures changed next to nothing), encoding the same picture again gives
// another such picture for the price of analysing the whole screen. This
// writes that picture itself instead: one P slice that skips every
// macroblock, a reference picture like the encoder's own, so the viewer's
// decoder keeps the picture it has.
//
// Each such picture takes the next frame number, so every access unit the
// encoder gives afterwards, up to its next key frame, has its frame numbers
// moved on by as many pictures as were written in between; the stream stays
// one the viewer can decode picture by picture.
//
// Only streams of the kind the encoder is set up for are repeated: CAVLC,
// frames only, picture order count type 2, one reference frame, one slice
// group, no weighted prediction and no redundant pictures. Anything else
// passes unchanged and is never repeated.
//
// Not thread-safe: the owner calls it under one lock, in the order the
// pictures are sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessaly {

class H264RepeatPictures {
 public:
  // One access unit from the encoder (byte stream: start codes before each
  // NAL unit), in the order of encoding. Answers the unit as it must be sent
  // when its frame numbers had to move, nothing when it goes as it is.
  std::optional<std::vector<uint8_t>> pass(const uint8_t* unit, size_t size);
  // Whether repeat() may be called: the stream is understood, and the last
  // two pictures sent changed next to nothing (at most a byte for every 32
  // macroblocks).
  bool canRepeat() const;
  // An access unit (an access unit delimiter and one P slice) that repeats
  // the picture sent last. Only when canRepeat().
  std::vector<uint8_t> repeat();

  struct Sequence {
    unsigned log2MaxFrameNum = 0;
    unsigned pocType = 0;
    bool frameMbsOnly = false;
    unsigned widthInMbs = 0;
    unsigned heightInMbs = 0;
  };
  struct Picture {
    unsigned ppsId = 0;
    bool cavlc = false;
    bool oneSliceGroup = false;
    unsigned refIdxL0Default = 0;  // num_ref_idx_l0_default_active_minus1
    bool weightedPrediction = false;
    bool deblockingControl = false;
    bool redundantPictures = false;
    bool bottomFieldPocPresent = false;
  };

 private:
  bool understood() const;

  std::optional<Sequence> sps_;
  std::optional<Picture> pps_;
  unsigned inserted_ = 0;       // pictures written since the last key frame
  unsigned lastFrameNum_ = 0;   // of the last picture sent
  unsigned nalRefIdc_ = 0;      // of the encoder's last P slice
  int quietInARow_ = 0;         // pictures in a row that changed next to nothing
  bool sawKeyFrame_ = false;
};

}  // namespace tessaly
