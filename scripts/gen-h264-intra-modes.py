#!/usr/bin/env python3
"""Writes hand-made H.264 streams that use every intra prediction mode at
every block position, for the decoder tests (ffmpeg decodes them for the
ground truth).

Pictures of 4 x 3 macroblocks. The first row and the first column are I_PCM
macroblocks of random samples; the other six macroblocks are Intra_4x4 (all
nine modes in turn at each of the 16 block positions, over nine pictures) or
Intra_16x16, with every chroma mode, and no residual. Every picture is an
IDR picture.

  gen-h264-intra-modes.py OUT_DIR
writes
  intra_modes.h264          deblocking off, one slice per picture
  intra_modes_deblock.h264  deblocking on (QP 40, chroma QP offset 3,
                            filter offsets), and pictures of two slices
                            (the second one from macroblock 9) whose
                            disable_deblocking_filter_idc is 0 or 2
  intra_fields.h264         the same coded as field pairs (each field of
                            4 x 3 macroblocks)
"""
import os
import random
import sys

WIDTH_MBS = 4
HEIGHT_MBS = 3
MBS = WIDTH_MBS * HEIGHT_MBS

# Intra_4x4 modes and the neighbours they read.
VERTICAL, HORIZONTAL, DC, DDL, DDR, VR, HD, VL, HU = range(9)
NEEDS_TOP = {VERTICAL, DDL, DDR, VR, HD, VL}
NEEDS_LEFT = {HORIZONTAL, DDR, VR, HD, HU}
# Intra_16x16 and chroma: (vertical, horizontal, DC, plane) and
# (DC, horizontal, vertical, plane).
I16_NEEDS = {0: "t", 1: "l", 2: "", 3: "tl"}
CHROMA_NEEDS = {0: "", 1: "l", 2: "t", 3: "tl"}

# Raster index of each luma block in decoding order.
DECODING_ORDER = [0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15]


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, value):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def ue(self, value):
        code = value + 1
        n = code.bit_length()
        self.u(n - 1, 0)
        self.u(n, code)

    def se(self, value):
        self.ue(2 * value - 1 if value > 0 else -2 * value)

    def align_zero(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def nal(self, header):
        self.bits.append(1)
        self.align_zero()
        data = bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))
        out = bytearray([header])
        zeros = 0
        for b in data:
            if zeros == 2 and b <= 3:
                out.append(3)
                zeros = 0
            out.append(b)
            zeros = zeros + 1 if b == 0 else 0
        return b"\x00\x00\x00\x01" + bytes(out)


def sps(fields):
    w = Bits()
    w.u(8, 66)  # profile_idc
    w.u(8, 0)  # constraint flags
    w.u(8, 30)  # level_idc
    w.ue(0)  # seq_parameter_set_id
    w.ue(0)  # log2_max_frame_num_minus4
    w.ue(2)  # pic_order_cnt_type
    w.ue(1)  # max_num_ref_frames
    w.u(1, 0)  # gaps_in_frame_num_value_allowed_flag
    w.ue(WIDTH_MBS - 1)
    w.ue(HEIGHT_MBS - 1)  # map units: fields of HEIGHT_MBS macroblock rows when coded as fields
    w.u(1, 0 if fields else 1)  # frame_mbs_only_flag
    if fields:
        w.u(1, 0)  # mb_adaptive_frame_field_flag
    w.u(1, 1)  # direct_8x8_inference_flag
    w.u(1, 0)  # frame_cropping_flag
    w.u(1, 0)  # vui_parameters_present_flag
    return w.nal(0x67)


def pps(chroma_qp_offset):
    w = Bits()
    w.ue(0)  # pic_parameter_set_id
    w.ue(0)  # seq_parameter_set_id
    w.u(1, 0)  # entropy_coding_mode_flag
    w.u(1, 0)  # bottom_field_pic_order_in_frame_present_flag
    w.ue(0)  # num_slice_groups_minus1
    w.ue(0)  # num_ref_idx_l0_default_active_minus1
    w.ue(0)  # num_ref_idx_l1_default_active_minus1
    w.u(1, 0)  # weighted_pred_flag
    w.u(2, 0)  # weighted_bipred_idc
    w.se(0)  # pic_init_qp_minus26
    w.se(0)  # pic_init_qs_minus26
    w.se(chroma_qp_offset)
    w.u(1, 1)  # deblocking_filter_control_present_flag
    w.u(1, 0)  # constrained_intra_pred_flag
    w.u(1, 0)  # redundant_pic_cnt_present_flag
    return w.nal(0x68)


class Picture:
    """The macroblock kinds and modes of one picture, with the neighbour
    state the syntax depends on (availability, Intra_4x4 modes, TotalCoeff)."""

    def __init__(self, slice_of):
        self.slice_of = slice_of
        self.ipred = {}  # mb -> 16 modes (raster); DC for other kinds
        self.nz = {}  # mb -> 16 luma TotalCoeff (raster)

    def available(self, mb, neighbour):
        return neighbour is not None and self.slice_of[neighbour] == self.slice_of[mb]

    def neighbours(self, mb):
        x, y = mb % WIDTH_MBS, mb // WIDTH_MBS
        left = mb - 1 if x > 0 else None
        top = mb - WIDTH_MBS if y > 0 else None
        corner = mb - WIDTH_MBS - 1 if x > 0 and y > 0 else None
        return [n if self.available(mb, n) else None for n in (left, top, corner)]


def choose(rng_value, allowed):
    allowed = sorted(allowed)
    return allowed[rng_value % len(allowed)]


def write_i4x4(w, pic, mb, want):
    left, top, corner = pic.neighbours(mb)
    modes = [DC] * 16
    for i, b in enumerate(DECODING_ORDER):
        x, y = b & 3, b >> 2
        have_left = x > 0 or left is not None
        have_top = y > 0 or top is not None
        if x > 0:
            have_corner = y > 0 or top is not None
        else:
            have_corner = left is not None if y > 0 else corner is not None
        allowed = {DC, *([HORIZONTAL, HU] if have_left else []), *([VERTICAL, DDL, VL] if have_top else [])}
        if have_left and have_top and have_corner:
            allowed |= {DDR, VR, HD}
        mode = want(b) if want(b) in allowed else choose(want(b), allowed)
        if have_left and have_top:
            a = modes[b - 1] if x > 0 else pic.ipred[left][b + 3]
            u = modes[b - 4] if y > 0 else pic.ipred[top][b + 12]
            predicted = min(a, u)
        else:
            predicted = DC
        if mode == predicted:
            w.u(1, 1)
        else:
            w.u(1, 0)
            w.u(3, mode if mode < predicted else mode - 1)
        modes[b] = mode
    pic.ipred[mb] = modes
    pic.nz[mb] = [0] * 16


def chroma_mode(pic, mb, want):
    left, top, corner = pic.neighbours(mb)
    allowed = {m for m, needs in CHROMA_NEEDS.items()
               if ("l" not in needs or left is not None) and ("t" not in needs or top is not None) and
               (needs != "tl" or corner is not None)}
    return want if want in allowed else choose(want, allowed)


def write_i16x16(w, pic, mb, want, chroma):
    left, top, corner = pic.neighbours(mb)
    allowed = {m for m, needs in I16_NEEDS.items()
               if ("l" not in needs or left is not None) and ("t" not in needs or top is not None) and
               (needs != "tl" or corner is not None)}
    mode = want if want in allowed else choose(want, allowed)
    w.ue(1 + mode)  # mb_type: no coded luma or chroma residual
    w.ue(chroma)
    w.se(0)  # mb_qp_delta
    # Intra16x16DCLevel with no coefficient: coeff_token by nC of block 0.
    counts = [pic.nz[n][k] for n, k in ((left, 3), (top, 12)) if n is not None]
    nc = (counts[0] + counts[1] + 1) >> 1 if len(counts) == 2 else (counts[0] if counts else 0)
    if nc < 2:
        w.u(1, 1)
    elif nc < 4:
        w.u(2, 3)
    elif nc < 8:
        w.u(4, 15)
    else:
        w.u(6, 3)
    pic.ipred[mb] = [DC] * 16
    pic.nz[mb] = [0] * 16


def write_pcm(w, pic, mb, rng):
    w.ue(25)
    w.align_zero()
    for _ in range(384):
        w.u(8, rng.randrange(256))
    pic.ipred[mb] = [DC] * 16
    pic.nz[mb] = [16] * 16


def picture_nals(index, rng, qp_delta, deblock, slices, field=None):
    """deblock: None (idc 1), or (idc, alpha_div2, beta_div2); field: None
    for a frame, 0 for the top field (an IDR picture), 1 for the bottom one
    (a non-IDR reference field of the same frame)."""
    first_mbs = [0] if slices == 1 else [0, 9]
    slice_of = [sum(1 for f in first_mbs if f <= mb) for mb in range(MBS)]
    pic = Picture(slice_of)
    nals = []
    for s, first in enumerate(first_mbs):
        last = first_mbs[s + 1] if s + 1 < len(first_mbs) else MBS
        w = Bits()
        w.ue(first)
        w.ue(7)  # I slice, all slices of the picture I
        w.ue(0)  # pic_parameter_set_id
        idr = field != 1
        w.u(4, 0)  # frame_num
        if field is not None:
            w.u(1, 1)  # field_pic_flag
            w.u(1, field)  # bottom_field_flag
        if idr:
            w.ue(index % 2)  # idr_pic_id
            w.u(1, 0)  # no_output_of_prior_pics_flag
            w.u(1, 0)  # long_term_reference_flag
        else:
            w.u(1, 0)  # adaptive_ref_pic_marking_mode_flag
        w.se(qp_delta)
        if deblock is None:
            w.ue(1)
        else:
            w.ue(deblock[0])
            w.se(deblock[1])
            w.se(deblock[2])
        for mb in range(first, last):
            x, y = mb % WIDTH_MBS, mb // WIDTH_MBS
            inner = x > 0 and y > 0
            m = (y - 1) * (WIDTH_MBS - 1) + (x - 1)
            if not inner:
                write_pcm(w, pic, mb, rng)
                continue
            chroma = chroma_mode(pic, mb, (index + m) % 4)
            if index >= 9 and (index + m) % 2:
                write_i16x16(w, pic, mb, (index + m) % 4, chroma)
                continue
            w.ue(0)  # mb_type I_NxN
            write_i4x4(w, pic, mb, lambda b: (index + 3 * m + b) % 9)
            w.ue(chroma)
            w.ue(3)  # coded_block_pattern 0
        nals.append(w.nal(0x65 if idr else 0x61))
    return nals


def stream(seed, chroma_qp_offset, settings, fields=False):
    rng = random.Random(seed)
    out = [sps(fields), pps(chroma_qp_offset)]
    for index, (qp_delta, deblock, slices) in enumerate(settings):
        if not fields:
            out += picture_nals(index, rng, qp_delta, deblock, slices)
            continue
        for field in (0, 1):
            out += picture_nals(index, rng, qp_delta, deblock, slices, field)
    return b"".join(out)


def main():
    out_dir = sys.argv[1]
    plain = [(0, None, 1)] * 13
    filtered = [(14, (0, 0, 0), 1), (14, (0, 2, -1), 1), (10, (0, -3, 3), 2), (14, (2, 1, 2), 2),
                (12, (2, 0, 0), 2), (14, (0, 6, 6), 1)] * 2 + [(14, (0, 0, 0), 1)]
    with open(os.path.join(out_dir, "intra_modes.h264"), "wb") as f:
        f.write(stream(1, 0, plain))
    with open(os.path.join(out_dir, "intra_modes_deblock.h264"), "wb") as f:
        f.write(stream(2, 3, filtered))
    with open(os.path.join(out_dir, "intra_fields.h264"), "wb") as f:
        f.write(stream(3, 0, filtered[:7], fields=True))


if __name__ == "__main__":
    main()
