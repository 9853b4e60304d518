#include "TessalyLinux/H264RepeatPictures.h"

#include <algorithm>

namespace tessaly {

namespace {

enum NalType : unsigned { sliceNonIdr = 1, sliceIdr = 5, sps = 7, pps = 8, aud = 9 };

// A NAL unit inside an access unit: where its start code begins, where its
// header byte is and where it ends.
struct Nal {
  size_t start = 0;
  size_t header = 0;
  size_t end = 0;
};

std::vector<Nal> split(const uint8_t* d, size_t size) {
  std::vector<Nal> nals;
  size_t i = 0;
  while (i + 3 <= size) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      const size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
      if (!nals.empty()) nals.back().end = start;
      nals.push_back({start, i + 3, size});
      i += 3;
    } else {
      ++i;
    }
  }
  // Trailing zero bytes belong to no NAL unit.
  for (auto& n : nals) {
    while (n.end > n.header && d[n.end - 1] == 0) --n.end;
  }
  std::erase_if(nals, [](const Nal& n) { return n.end <= n.header; });
  return nals;
}

// The payload without emulation-prevention bytes, at most `limit` bytes of it.
std::vector<uint8_t> unescape(const uint8_t* d, size_t size, size_t limit = SIZE_MAX) {
  std::vector<uint8_t> out;
  out.reserve(std::min(size, limit));
  int zeros = 0;
  for (size_t i = 0; i < size && out.size() < limit; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = d[i] == 0 ? zeros + 1 : 0;
    out.push_back(d[i]);
  }
  return out;
}

void escapeInto(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& d) : d_(d) {}
  uint32_t u(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    unsigned zeros = 0;
    while (bit() == 0) {
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  uint32_t bit() {
    if (pos_ >= d_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  const std::vector<uint8_t>& d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void u(unsigned n, uint32_t v) {
    for (unsigned i = n; i > 0; --i) bit((v >> (i - 1)) & 1);
  }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (unsigned i = len + 1; i > 0; --i) bit(static_cast<unsigned>((x >> (i - 1)) & 1));
  }
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
  // rbsp_trailing_bits: a one, then zeros up to the byte's end.
  std::vector<uint8_t> finish() {
    bit(1);
    while (bits_ % 8 != 0) bit(0);
    return std::move(d_);
  }

 private:
  void bit(unsigned b) {
    if (bits_ % 8 == 0) d_.push_back(0);
    if (b) d_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> d_;
  size_t bits_ = 0;
};

// Overwrites `n` bits at bit position `pos` with `v`.
void writeBits(std::vector<uint8_t>& d, size_t pos, unsigned n, uint32_t v) {
  for (unsigned i = 0; i < n; ++i, ++pos) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (pos % 8));
    if ((v >> (n - 1 - i)) & 1)
      d[pos / 8] |= mask;
    else
      d[pos / 8] &= static_cast<uint8_t>(~mask);
  }
}

bool highProfile(unsigned profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

// What the stream's sequence parameter set says, as far as repeats need
// it; nothing for one this does not understand.
std::optional<H264RepeatPictures::Sequence> readSequence(const std::vector<uint8_t>& rbsp) {
  BitReader r(rbsp);
  r.u(8);  // NAL header
  const unsigned profile = r.u(8);
  r.u(16);  // constraint flags, level
  r.ue();   // seq_parameter_set_id
  if (highProfile(profile)) {
    if (r.ue() == 3) r.u(1);  // chroma_format_idc, separate_colour_plane_flag
    r.ue();                   // bit depths
    r.ue();
    r.u(1);
    if (r.u(1)) return std::nullopt;  // scaling matrices
  }
  H264RepeatPictures::Sequence s;
  s.log2MaxFrameNum = r.ue() + 4;
  s.pocType = r.ue();
  if (s.pocType == 0) {
    r.ue();
  } else if (s.pocType == 1) {
    r.u(1);
    r.se();
    r.se();
    const unsigned cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (unsigned i = 0; i < cycle; ++i) r.se();
  }
  const unsigned refFrames = r.ue();
  r.u(1);  // gaps_in_frame_num_value_allowed_flag
  s.widthInMbs = r.ue() + 1;
  s.heightInMbs = r.ue() + 1;
  s.frameMbsOnly = r.u(1) == 1;
  if (!r.ok() || s.log2MaxFrameNum > 16 || refFrames != 1) return std::nullopt;
  return s;
}

std::optional<H264RepeatPictures::Picture> readPicture(const std::vector<uint8_t>& rbsp) {
  BitReader r(rbsp);
  r.u(8);
  H264RepeatPictures::Picture p;
  p.ppsId = r.ue();
  r.ue();  // seq_parameter_set_id
  p.cavlc = r.u(1) == 0;
  p.bottomFieldPocPresent = r.u(1) == 1;
  p.oneSliceGroup = r.ue() == 0;
  if (!p.oneSliceGroup) return p;
  p.refIdxL0Default = r.ue();
  r.ue();
  p.weightedPrediction = r.u(1) == 1;
  r.u(2);
  r.se();
  r.se();
  r.se();
  p.deblockingControl = r.u(1) == 1;
  r.u(1);
  p.redundantPictures = r.u(1) == 1;
  if (!r.ok()) return std::nullopt;
  return p;
}

struct Slice {
  unsigned type = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  unsigned frameNum = 0;
  size_t frameNumAt = 0;  // bit position in the unescaped unit
};

// Reads a slice header as far as its frame number.
std::optional<Slice> readSlice(const std::vector<uint8_t>& rbsp, const H264RepeatPictures::Sequence& s,
                               const H264RepeatPictures::Picture& p) {
  BitReader r(rbsp);
  r.u(8);  // NAL header
  Slice slice;
  r.ue();  // first_mb_in_slice
  slice.type = r.ue() % 5;
  if (r.ue() != p.ppsId) return std::nullopt;
  slice.frameNumAt = r.position();
  slice.frameNum = r.u(s.log2MaxFrameNum);
  if (!r.ok()) return std::nullopt;
  return slice;
}

}  // namespace

bool H264RepeatPictures::understood() const {
  return sps_ && pps_ && sps_->pocType == 2 && sps_->frameMbsOnly && pps_->cavlc && pps_->oneSliceGroup &&
         !pps_->weightedPrediction && !pps_->redundantPictures && !pps_->bottomFieldPocPresent;
}

bool H264RepeatPictures::canRepeat() const {
  return sawKeyFrame_ && understood() && nalRefIdc_ != 0 && quietInARow_ >= 2;
}

std::optional<std::vector<uint8_t>> H264RepeatPictures::pass(const uint8_t* unit, size_t size) {
  const auto nals = split(unit, size);
  struct Seen {
    Nal nal;
    Slice slice;
  };
  std::vector<Seen> slices;
  bool broken = false;
  bool key = false;
  for (const Nal& n : nals) {
    const unsigned type = unit[n.header] & 31;
    if (type == sps) {
      sps_ = readSequence(unescape(unit + n.header, n.end - n.header));
    } else if (type == pps) {
      pps_ = readPicture(unescape(unit + n.header, n.end - n.header));
    } else if (type == sliceNonIdr || type == sliceIdr) {
      if (type == sliceIdr) key = true;
      const unsigned refIdc = (unit[n.header] >> 5) & 3;
      std::optional<Slice> slice;
      // The header's first fields lie well inside the first bytes.
      if (understood() && refIdc != 0)
        slice = readSlice(unescape(unit + n.header, n.end - n.header, 32), *sps_, *pps_);
      if (!slice) {
        broken = true;
        continue;
      }
      if (slice->type == 0) nalRefIdc_ = refIdc;
      slices.push_back({n, *slice});
    }
  }
  if (key) {
    inserted_ = 0;
    sawKeyFrame_ = !broken;
  }
  if (broken || slices.empty()) {
    // Nothing more is repeated until a key frame starts a stream this
    // understands again.
    sawKeyFrame_ = sawKeyFrame_ && !broken;
    quietInARow_ = 0;
    return std::nullopt;
  }

  // Did this picture change next to nothing? Then the encoder found
  // nothing worth sending in it: a byte for 32 macroblocks is far less
  // than any change the eye could see would take.
  const unsigned total = sps_->widthInMbs * sps_->heightInMbs;
  size_t bytes = 0;
  bool predicted = !key;
  for (const auto& s : slices) {
    bytes += s.nal.end - s.nal.header;
    predicted = predicted && s.slice.type == 0;
  }
  const bool quiet = predicted && bytes <= total / 32 + 16 * slices.size();
  quietInARow_ = quiet ? quietInARow_ + 1 : 0;

  const unsigned maxFrameNum = 1u << sps_->log2MaxFrameNum;
  const unsigned shift = inserted_ % maxFrameNum;
  lastFrameNum_ = (slices.front().slice.frameNum + shift) % maxFrameNum;
  if (shift == 0) return std::nullopt;

  // Move every slice's frame number on past the pictures written since the
  // key frame.
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  size_t copied = 0;
  for (const auto& [nal, slice] : slices) {
    out.insert(out.end(), unit + copied, unit + nal.header);
    auto rbsp = unescape(unit + nal.header, nal.end - nal.header);
    writeBits(rbsp, slice.frameNumAt, sps_->log2MaxFrameNum, (slice.frameNum + shift) % maxFrameNum);
    escapeInto(rbsp, out);
    copied = nal.end;
  }
  out.insert(out.end(), unit + copied, unit + size);
  return out;
}

std::vector<uint8_t> H264RepeatPictures::repeat() {
  const unsigned maxFrameNum = 1u << sps_->log2MaxFrameNum;
  lastFrameNum_ = (lastFrameNum_ + 1) % maxFrameNum;
  ++inserted_;

  BitWriter w;
  w.u(8, (nalRefIdc_ << 5) | sliceNonIdr);
  w.ue(0);  // first_mb_in_slice
  w.ue(5);  // slice_type: P, as every slice of the picture
  w.ue(pps_->ppsId);
  w.u(sps_->log2MaxFrameNum, lastFrameNum_);
  w.u(1, 0);  // num_ref_idx_active_override_flag
  w.u(1, 0);  // ref_pic_list_modification_flag_l0
  w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
  w.se(0);    // slice_qp_delta
  if (pps_->deblockingControl) w.ue(1);  // no deblocking: nothing changes
  w.ue(sps_->widthInMbs * sps_->heightInMbs);  // mb_skip_run: all of them
  const auto slice = w.finish();

  // An access unit delimiter saying "I and P slices", then the slice.
  std::vector<uint8_t> out{0, 0, 0, 1, aud, 0x30, 0, 0, 0, 1};
  escapeInto(slice, out);
  return out;
}

}  // namespace tessaly
