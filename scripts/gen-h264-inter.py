#!/usr/bin/env python3
"""Writes hand-made H.264 streams of P and B pictures with random
macroblocks, for the decoder tests (ffmpeg decodes them for the ground
truth): every macroblock type, partition and sub-macroblock type, random
reference indices and motion vector differences (some reaching far outside
the picture), spatial and temporal direct prediction, explicit and implicit
weighted prediction, a long-term reference picture in both lists, deblocking
settings per slice, and luma residual blocks of one coefficient.

Pictures of 5 x 4 macroblocks (Main profile, CAVLC), smooth I_PCM content in
the first picture and here and there later. The reference pictures stay
references to the end (no sliding window), so that the pictures a co-located
block referenced are always in the lists.

  gen-h264-inter.py OUT_DIR
writes
  inter_gen_frames.h264  frame pictures, direct_8x8_inference_flag 0
  inter_gen_fields.h264  frames coded as frames or as field pairs (either
                         field first), inference on
With H264GEN_LOG set, every slice and macroblock is described on stderr.
"""
import csv
import importlib.util
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("intra_modes", os.path.join(HERE, "gen-h264-intra-modes.py"))
_intra = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_intra)
Bits = _intra.Bits

WIDTH_MBS = 5
HEIGHT_MBS = 4  # of a frame
NUM_REF_FRAMES = 12
LOG2_MAX_POC_LSB = 8

TABLES = os.path.join(HERE, "..", "tests", "multimedia", "h264syntax", "data")
LOG = bool(os.environ.get("H264GEN_LOG"))


def log(text):
    if LOG:
        sys.stderr.write(text + "\n")


def inter_cbp_codes():
    codes = {}
    with open(os.path.join(TABLES, "coded_block_pattern.csv")) as f:
        for row in csv.DictReader(f):
            codes[int(row["CAT12_Inter"])] = int(row["codeNum"])
    return codes


CBP_CODE = inter_cbp_codes()

# coeff_token of TotalCoeff 0 and of TotalCoeff 1 with one trailing one, by nC.
TOKEN_NONE = ["1", "11", "1111", "000011"]
TOKEN_ONE = ["01", "10", "1110", "000001"]

# B mb_type 1 .. 21: (shape, directions of the partitions)
B_TYPES = [("16x16", ["L0"]), ("16x16", ["L1"]), ("16x16", ["Bi"])]
for pair in [("L0", "L0"), ("L1", "L1"), ("L0", "L1"), ("L1", "L0"), ("L0", "Bi"), ("L1", "Bi"),
             ("Bi", "L0"), ("Bi", "L1"), ("Bi", "Bi")]:
    B_TYPES += [("16x8", list(pair)), ("8x16", list(pair))]
# B sub_mb_type 1 .. 12: (direction, sub-partitions)
B_SUB = [("L0", 1), ("L1", 1), ("Bi", 1), ("L0", 2), ("L0", 2), ("L1", 2), ("L1", 2), ("Bi", 2), ("Bi", 2),
         ("L0", 4), ("L1", 4), ("Bi", 4)]
P_SUB_PARTS = [1, 2, 2, 4]


def uses(direction, lst):
    return direction == "Bi" or direction == ("L0", "L1")[lst]


class Config:
    def __init__(self, fields, inference):
        self.fields = fields
        self.inference = inference


def sps(cfg):
    w = Bits()
    w.u(8, 77)  # profile_idc: Main
    w.u(8, 0)
    w.u(8, 30)
    w.ue(0)
    w.ue(0)  # log2_max_frame_num_minus4
    w.ue(0)  # pic_order_cnt_type
    w.ue(LOG2_MAX_POC_LSB - 4)
    w.ue(NUM_REF_FRAMES)
    w.u(1, 0)
    w.ue(WIDTH_MBS - 1)
    w.ue((HEIGHT_MBS // 2 if cfg.fields else HEIGHT_MBS) - 1)
    w.u(1, 0 if cfg.fields else 1)  # frame_mbs_only_flag
    if cfg.fields:
        w.u(1, 0)  # mb_adaptive_frame_field_flag
    w.u(1, 1 if cfg.inference else 0)  # direct_8x8_inference_flag
    w.u(1, 0)  # frame_cropping_flag
    w.u(1, 1)  # vui_parameters_present_flag
    for _ in range(8):  # aspect ratio .. pic_struct: none
        w.u(1, 0)
    w.u(1, 1)  # bitstream_restriction_flag
    w.u(1, 1)  # motion_vectors_over_pic_boundaries_flag
    w.ue(0)
    w.ue(0)
    w.ue(16)
    w.ue(16)
    w.ue(4)  # max_num_reorder_frames
    w.ue(16)  # max_dec_frame_buffering
    return w.nal(0x67)


# PPS 0: no weighted prediction; 1: explicit in P and B; 2: implicit in B.
def pps(pps_id):
    w = Bits()
    w.ue(pps_id)
    w.ue(0)
    w.u(1, 0)  # CAVLC
    w.u(1, 1)  # bottom_field_pic_order_in_frame_present_flag
    w.ue(0)
    w.ue(0)
    w.ue(0)
    w.u(1, 1 if pps_id == 1 else 0)  # weighted_pred_flag
    w.u(2, pps_id)  # weighted_bipred_idc
    w.se(0)
    w.se(0)
    w.se(pps_id - 1)  # chroma_qp_index_offset
    w.u(1, 1)  # deblocking_filter_control_present_flag
    w.u(1, 0)
    w.u(1, 0)
    return w.nal(0x68)


class Pcm:
    """Smooth samples with a little noise, different in each picture."""

    def __init__(self, rng):
        self.rng = rng
        self.phase = rng.random() * 6

    def samples(self, mb, rows_per_mb):
        x0, y0 = 16 * (mb % WIDTH_MBS), rows_per_mb * (mb // WIDTH_MBS)
        out = []
        for plane, size, scale in ((0, 16, 1), (1, 8, 2), (2, 8, 2)):
            for y in range(size):
                for x in range(size):
                    u, v = (x0 // scale + x) * scale, (y0 // scale + y) * scale
                    base = 128 + 70 * math.sin(u / 9 + v / 13 + self.phase + plane) * math.cos(v / 11 - plane)
                    out.append(max(0, min(255, int(base + self.rng.randint(-6, 6)))))
        return out


class Slice:
    """The syntax of one slice's macroblocks, with the neighbour state that
    CAVLC depends on (TotalCoeff of each luma block)."""

    def __init__(self, rng, kind, num_active, mbs, first, slice_of, pcm):
        self.rng, self.kind, self.num_active = rng, kind, num_active
        self.mbs, self.first, self.slice_of, self.pcm = mbs, first, slice_of, pcm
        self.nz = {}

    def rand_mvd(self):
        # Vectors add up from their neighbours' predictions: mostly small
        # steps, so that they stay near the picture, and now and then a leap
        # far outside it.
        r = self.rng.random()
        if r < 0.7:
            return self.rng.randint(-6, 6)
        if r < 0.9:
            return self.rng.randint(-40, 40)
        if r < 0.98:
            return self.rng.randint(-300, 300)
        return self.rng.choice([-1, 1]) * self.rng.randint(3000, 24000)

    def ref_idx(self, w, lst, value):
        self.trace.append("ref%d=%d" % (lst, value))
        n = self.num_active[lst]
        if n == 2:
            w.u(1, 1 - value)
        elif n > 2:
            w.ue(value)

    def pick_ref(self, lst):
        n = self.num_active[lst]
        return self.rng.randrange(n) if n > 1 else 0

    def nc(self, mb, blk):
        x, y = blk & 3, blk >> 2
        counts = []
        if x > 0:
            counts.append(self.nz[mb][blk - 1])
        elif mb % WIDTH_MBS > 0 and self.slice_of[mb - 1] == self.slice_of[mb]:
            counts.append(self.nz[mb - 1][blk + 3])
        if y > 0:
            counts.append(self.nz[mb][blk - 4])
        elif mb >= WIDTH_MBS and self.slice_of[mb - WIDTH_MBS] == self.slice_of[mb]:
            counts.append(self.nz[mb - WIDTH_MBS][blk + 12])
        n = (counts[0] + counts[1] + 1) >> 1 if len(counts) == 2 else (counts[0] if counts else 0)
        return 0 if n < 2 else 1 if n < 4 else 2 if n < 8 else 3

    def residual(self, w, mb):
        self.nz[mb] = [0] * 16
        cbp = 0 if self.rng.random() < 0.75 else self.rng.randint(1, 15)
        w.ue(CBP_CODE[cbp])
        if not cbp:
            return
        w.se(0)  # mb_qp_delta
        for i8 in range(4):
            if not cbp >> i8 & 1:
                continue
            for sub in range(4):
                blk = ((i8 >> 1) * 2 + (sub >> 1)) * 4 + (i8 & 1) * 2 + (sub & 1)
                nc = self.nc(mb, blk)
                if self.rng.random() < 0.5:
                    w.u(len(TOKEN_NONE[nc]), int(TOKEN_NONE[nc], 2))
                    continue
                w.u(len(TOKEN_ONE[nc]), int(TOKEN_ONE[nc], 2))
                w.u(1, self.rng.randrange(2))  # the trailing one's sign
                w.u(1, 1)  # total_zeros 0
                self.nz[mb][blk] = 1

    def write_pcm(self, w, mb, rows_per_mb):
        w.ue(30 if self.kind == "P" else 48)
        w.align_zero()
        for s in self.pcm.samples(mb, rows_per_mb):
            w.u(8, s)
        self.nz[mb] = [16] * 16

    def partitions(self, w, parts):
        """parts: per partition (direction, number of sub-partitions); None
        for a direct quadrant."""
        for lst in (0, 1):
            for p in parts:
                if p and uses(p[0], lst) and not p[2]:
                    self.ref_idx(w, lst, self.pick_ref(lst))
        for lst in (0, 1):
            for p in parts:
                if p and uses(p[0], lst):
                    for _ in range(p[1] * 2):
                        mvd = self.rand_mvd()
                        self.trace.append("mvd%d=%d" % (lst, mvd))
                        w.se(mvd)

    def write_mb(self, w, mb, rows_per_mb):
        self.trace = []
        r = self.rng.random()
        if r < 0.04:
            log("  mb %d I_PCM" % mb)
            self.write_pcm(w, mb, rows_per_mb)
            return
        if self.kind == "P":
            t = self.rng.randrange(5)
            w.ue(t)
            if t < 3:
                parts = [("L0", 1, False)] * (1 if t == 0 else 2)
            else:
                subs = [self.rng.randrange(4) for _ in range(4)]
                for s in subs:
                    w.ue(s)
                parts = [("L0", P_SUB_PARTS[s], t == 4) for s in subs]
        else:
            t = self.rng.randrange(23)
            w.ue(t)
            if t == 0:
                parts = []
            elif t < 22:
                shape, dirs = B_TYPES[t - 1]
                parts = [(d, 1, False) for d in dirs]
            else:
                subs = [self.rng.randrange(13) for _ in range(4)]
                for s in subs:
                    w.ue(s)
                parts = [None if s == 0 else (B_SUB[s - 1][0], B_SUB[s - 1][1], False) for s in subs]
        self.partitions(w, parts)
        self.residual(w, mb)
        log("  mb %d type %d %s %s" % (mb, t, parts, " ".join(self.trace)))

    def data(self, w, rows_per_mb):
        skipped = 0
        for mb in range(self.first, self.first + self.mbs):
            if self.rng.random() < 0.18:
                log("  mb %d skipped" % mb)
                skipped += 1
                self.nz[mb] = [0] * 16
                continue
            w.ue(skipped)
            skipped = 0
            self.write_mb(w, mb, rows_per_mb)
        if skipped:
            w.ue(skipped)


class Stream:
    def __init__(self, cfg, seed):
        self.cfg = cfg
        self.rng = random.Random(seed)
        self.out = [sps(cfg), pps(0), pps(1), pps(2)]
        self.frame_num = 0
        self.refs = 0  # reference frames in the buffer
        self.long_term = False

    def weights(self, w, kind, num_active):
        # Denominators, weights and offsets that keep every weighted sum of
        # two predictions within 16 bits (as fast decoders compute them);
        # weights around the default, now and then a negative one.
        denoms = [self.rng.randrange(6), self.rng.randrange(6)]
        w.ue(denoms[0])  # luma_log2_weight_denom
        w.ue(denoms[1])
        for lst in range(2 if kind == "B" else 1):
            for _ in range(num_active[lst]):
                for comp, count in ((0, 1), (1, 2)):  # luma, then both chroma components
                    present = self.rng.random() < 0.7
                    w.u(1, 1 if present else 0)
                    if not present:
                        continue
                    for _ in range(count):
                        base = 1 << denoms[comp]
                        weight = self.rng.randint(-4, 4) if self.rng.random() < 0.03 else \
                            base + self.rng.randint(-(base // 2) - 1, base // 2 + 1)
                        w.se(max(-16, min(48, weight)))
                        w.se(self.rng.randint(-10, 10))

    def lists(self, picture, slices):
        """The list sizes of a picture, the same in each of its slices (a
        co-located picture's slices must agree on the pictures their indices
        name, for decoders that keep one table per picture), and each
        slice's direct mode."""
        kind = picture["kind"]
        fields = picture["structure"] != "frame"
        available = 2 * self.refs + (1 if picture["second_of_ref"] else 0) if fields else self.refs
        limit = 32 if fields else 16
        spatial = [self.rng.random() < 0.5 for _ in range(slices)]
        num_active = [0, 0]
        if kind in ("P", "B"):
            num_active[0] = min(limit, available, self.rng.randint(1, 4))
            if kind == "B" and not all(spatial):
                # The pictures co-located blocks referenced are all in list 0.
                num_active[0] = min(limit, available)
            if kind == "B":
                num_active[1] = min(limit, available, self.rng.randint(1, 3))
        picture["num_active"] = num_active
        picture["spatial"] = spatial
        picture["to_front"] = self.long_term and not fields and kind == "B" and self.rng.random() < 0.6

    def slice(self, picture, index, first, mbs, slice_of, pcm):
        kind, structure = picture["kind"], picture["structure"]
        fields = structure != "frame"
        log("slice %d from mb %d of %s" % (index, first, picture))
        w = Bits()
        w.ue(first)
        w.ue({"I": 7, "P": 5, "B": 6}[kind] if picture["same_type"] else {"I": 2, "P": 0, "B": 1}[kind])
        pps_id = picture["pps"]
        w.ue(pps_id)
        w.u(4, self.frame_num % 16)
        if self.cfg.fields:
            w.u(1, 1 if fields else 0)
            if fields:
                w.u(1, 1 if structure == "bottom" else 0)
        if picture["idr"]:
            w.ue(0)
        w.u(LOG2_MAX_POC_LSB, picture["poc"] % (1 << LOG2_MAX_POC_LSB))
        if not fields:
            w.se(picture["delta_bottom"])
        num_active = picture["num_active"]
        if kind == "B":
            w.u(1, 1 if picture["spatial"][index] else 0)
        if kind in ("P", "B"):
            w.u(1, 1)  # num_ref_idx_active_override_flag
            w.ue(num_active[0] - 1)
            if kind == "B":
                w.ue(num_active[1] - 1)
            # ref_pic_list_modification: the long-term picture first in list 1
            # (frames), or nothing.
            w.u(1, 0)
            if kind == "B":
                w.u(1, 1 if picture["to_front"] else 0)
                if picture["to_front"]:
                    w.ue(2)
                    w.ue(1)  # LongTermPicNum of LongTermFrameIdx 1
                    w.ue(3)
            if pps_id == 1:
                self.weights(w, kind, num_active)
        if picture["ref"]:
            if picture["idr"]:
                w.u(1, 0)
                w.u(1, 0)
            elif picture.get("make_long_term"):
                w.u(1, 1)
                w.ue(4)
                w.ue(2)  # MaxLongTermFrameIdx 1
                w.ue(6)
                w.ue(1)
                w.ue(0)
            else:
                w.u(1, 0)
        w.se(self.rng.randint(-6, 8))  # slice_qp_delta
        idc = self.rng.choice([0, 0, 0, 1, 2])
        w.ue(idc)
        if idc != 1:
            w.se(self.rng.randint(-3, 3))
            w.se(self.rng.randint(-3, 3))
        Slice(self.rng, kind, num_active, mbs, first, slice_of, pcm).data(w, 32 if fields else 16)
        return w.nal((picture["nal_ref"] << 5) | (5 if picture["idr"] else 1))

    def intra_slice(self, picture, first, mbs, pcm):
        w = Bits()
        w.ue(first)
        w.ue(7)
        w.ue(0)
        w.u(4, self.frame_num % 16)
        fields = picture["structure"] != "frame"
        if self.cfg.fields:
            w.u(1, 1 if fields else 0)
            if fields:
                w.u(1, 1 if picture["structure"] == "bottom" else 0)
        if picture["idr"]:
            w.ue(0)
        w.u(LOG2_MAX_POC_LSB, picture["poc"] % (1 << LOG2_MAX_POC_LSB))
        if not fields:
            w.se(picture["delta_bottom"])
        if picture["idr"]:
            w.u(1, 0)
            w.u(1, 0)
        else:
            w.u(1, 0)
        w.se(0)
        w.ue(0)
        w.se(0)
        w.se(0)
        for mb in range(first, first + mbs):
            w.ue(25)
            w.align_zero()
            for v in pcm.samples(mb, 32 if fields else 16):
                w.u(8, v)
        return w.nal((3 << 5) | (5 if picture["idr"] else 1))

    def picture(self, kind, display, ref, idr=False, make_long_term=False, frame_only=False):
        structures = ["frame"]
        if self.cfg.fields and not make_long_term and self.rng.random() < 0.6 and not frame_only:
            structures = ["top", "bottom"] if self.rng.random() < 0.6 else ["bottom", "top"]
            if kind == "B" and ref:
                # The first field of a reference B frame is in the lists of
                # the second, by its own order count. ffmpeg orders it by the
                # lower count of the two fields instead, which differs when
                # the second field comes first in output order: top first.
                structures = ["top", "bottom"]
        delta = self.rng.choice([1, 2])
        pps_id = 0 if kind == "I" else self.rng.choice([0, 1, 2] if kind == "B" else [0, 1])
        for n, structure in enumerate(structures):
            poc = 4 * display + (delta if structure == "bottom" else 0)
            picture = {"kind": kind, "structure": structure, "idr": idr and n == 0, "ref": ref,
                       "nal_ref": 2 if ref else 0, "poc": poc, "delta_bottom": delta, "pps": pps_id,
                       "same_type": True, "second_of_ref": n == 1 and ref,
                       "make_long_term": make_long_term}
            if kind == "I" and n == 1:
                # The second field of an intra frame predicts from the first.
                picture["kind"] = "P"
                picture["pps"] = 0
            mbs = WIDTH_MBS * (HEIGHT_MBS // 2 if structure != "frame" else HEIGHT_MBS)
            pcm = Pcm(self.rng)
            firsts = [0] if self.rng.random() < 0.6 else [0, self.rng.randrange(1, mbs)]
            slice_of = [sum(1 for f in firsts if f <= mb) for mb in range(mbs)]
            self.lists(picture, len(firsts))
            for i, first in enumerate(firsts):
                count = (firsts[i + 1] if i + 1 < len(firsts) else mbs) - first
                if picture["kind"] == "I":
                    self.out.append(self.intra_slice(picture, first, count, pcm))
                else:
                    self.out.append(self.slice(picture, i, first, count, slice_of, pcm))
        if ref:
            self.refs += 1
            self.frame_num += 1
            self.long_term = self.long_term or make_long_term

    def build(self):
        self.picture("I", 0, True, idr=True)
        # Decoding order of a pyramid: P, a reference B between, then the
        # two non-reference B pictures around it; the third P becomes
        # long-term.
        display = 0
        for group in range(3):
            self.picture("P", display + 4, True, make_long_term=group == 1)
            # Frames only after the long-term picture: with no short-term
            # reference after it, the second field of a pair would have the
            # first as RefPicList1[0], and ffmpeg takes the co-located blocks
            # of such a field from the wrong rows.
            self.picture("B", display + 2, True, frame_only=group == 1)
            self.picture("B", display + 1, False)
            self.picture("B", display + 3, False)
            display += 4
        for group in range(2):
            self.picture("P", display + 3, True)
            self.picture("B", display + 1, False)
            self.picture("B", display + 2, False)
            display += 3
        return b"".join(self.out)


def main():
    out_dir = sys.argv[1]
    with open(os.path.join(out_dir, "inter_gen_frames.h264"), "wb") as f:
        f.write(Stream(Config(False, False), 11).build())
    with open(os.path.join(out_dir, "inter_gen_fields.h264"), "wb") as f:
        f.write(Stream(Config(True, True), 12).build())


if __name__ == "__main__":
    main()
