/*
 * Takes slice NAL units through decoding in two steps. Q264_ReadSliceHeader parses and checks a
 * slice header, closes the open picture if the slice belongs to another one, and commits the
 * header and its order counts to d->img. Q264_ProcessNaluSlice then opens a picture if there is
 * none, builds the reference lists and decodes the macroblocks. The headerReady flag links the
 * two, so a processing call needs a successful read before it. d->dec_picture holds the open
 * picture from InitPicture until ExitPicture stores it.
 */
#include "H264SliceFlow.h"
#include "H264Activation.h"
#include "H264Decoder.h"
#include "H264DirectPredictor.h"
#include "H264Fmo.h"
#include "H264MacroblockLayer.h"
#include "H264Nalu.h"
#include "H264Poc.h"
#include "H264RefLists.h"
#include "H264SliceHeader.h"
#include "H264SliceSupport.h"
#include "Trace.h"
#include <cstring>

namespace {

// Makes a checked header the current one and derives the picture geometry from it. It reads the
// width, frame height and weighting flags already in img, so the parameter sets must be activated
// first.
void CommitSliceHeader(H264_DECODER* d, const H264SliceHeader* h)
{
    H264ImageState* img = &d->img;
    img->currentSlice->header = *h;
    img->type = h->slice_type;
    img->structure = h->structure;
    img->MbaffFrameFlag = h->MbaffFrameFlag;
    img->field_pic_flag = h->field_pic_flag;
    img->bottom_field_flag = h->bottom_field_flag;
    img->idr_flag = h->idr_flag;
    img->nal_reference_idc = h->nal_ref_idc;
    img->frame_num = (int32_t)h->frame_num;
    img->qp = h->qp;
    img->qs = h->qs;
    img->direct_spatial_mv_pred_flag = h->direct_spatial_mv_pred_flag;
    img->num_ref_idx_active[0] = h->num_ref_idx_active[0];
    img->num_ref_idx_active[1] = h->num_ref_idx_active[1];
    // B slices count in both weighting modes: mode 1 carries a table in the header, while mode 2
    // carries none but still needs ComputeWeights to derive its weights.
    img->apply_weights = (img->weighted_pred_flag && (h->slice_type == P_SLICE || h->slice_type == SP_SLICE)) ||
                         (img->weighted_bipred_idc > 0 && h->slice_type == B_SLICE);
    // A field covers half the rows of its frame: 68 macroblock rows become 34 when field_pic_flag
    // is 1.
    img->PicHeightInMbs = img->FrameHeightInMbs / (1 + h->field_pic_flag);
    img->PicSizeInMbs = img->PicWidthInMbs * img->PicHeightInMbs;
    for (int32_t a = 0; a < img->PicSizeInMbs; ++a) {
        img->mbPos[a].x = 16 * (a % img->PicWidthInMbs);
        img->mbPos[a].y = 16 * (a / img->PicWidthInMbs);
    }
}

// frame_num that skips pictures: non-existing frames fill the gap when the
// SPS allows gaps (clause 8.2.5.2); otherwise the loss is only traced.
int32_t CheckFrameNumGap(H264_DECODER* d, const H264SliceHeader* h)
{
    H264ImageState* img = &d->img;
    int32_t prev = img->poc.PrevRefFrameNum;
    int32_t frameNum = (int32_t)h->frame_num;
    // No gap when frame_num repeats that of the last reference picture or follows it by one modulo
    // MaxFrameNum; with 16 values, 0 after 15 is in sequence.
    if (h->idr_flag || !img->poc.anyPicture || frameNum == prev || frameNum == (prev + 1) % img->MaxFrameNum)
        return Q264_OK;
    TracePrintf("\n\n h264_error An unintentional loss of pictures occurs %d %d", frameNum, prev);
    if (!d->active_sps->gaps_in_frame_num_value_allowed_flag)
        return Q264_OK;
    return FillFrameNumGap(d, frameNum);
}

}  // namespace

void PictureKeyOf(const H264SliceHeader* h, const H264_SPS* sps, H264PictureKey* key)
{
    memset(key, 0, sizeof(*key));
    key->frame_num = h->frame_num;
    key->pic_parameter_set_id = h->pic_parameter_set_id;
    key->field_pic_flag = h->field_pic_flag;
    key->bottom_field_flag = h->bottom_field_flag;
    key->nal_ref_idc = h->nal_ref_idc;
    key->pic_order_cnt_type = sps->pic_order_cnt_type;
    key->pic_order_cnt_lsb = h->pic_order_cnt_lsb;
    key->delta_pic_order_cnt_bottom = h->delta_pic_order_cnt_bottom;
    key->delta_pic_order_cnt[0] = h->delta_pic_order_cnt[0];
    key->delta_pic_order_cnt[1] = h->delta_pic_order_cnt[1];
    key->idr_flag = h->idr_flag;
    key->idr_pic_id = h->idr_pic_id;
    key->has_mmco5 = HasMmco5(&h->marking);
}

bool IsNewPicture(const H264PictureKey* a, const H264PictureKey* b)
{
    // bottom_field_flag counts only for fields and idr_pic_id only for IDR pictures. nal_ref_idc
    // matters only as zero or nonzero, so slices with 1 and 3 can share a picture while 0 and 1
    // cannot.
    if (a->frame_num != b->frame_num || a->pic_parameter_set_id != b->pic_parameter_set_id ||
        a->field_pic_flag != b->field_pic_flag || (a->field_pic_flag && a->bottom_field_flag != b->bottom_field_flag) ||
        (a->nal_ref_idc == 0) != (b->nal_ref_idc == 0) || a->idr_flag != b->idr_flag ||
        (a->idr_flag && a->idr_pic_id != b->idr_pic_id) || a->has_mmco5 != b->has_mmco5)
        return true;
    // Order count fields are compared only when both keys use the same type. Two keys of type 2
    // have none to compare and reach the last line, which gives false.
    if (a->pic_order_cnt_type == 0 && b->pic_order_cnt_type == 0)
        return a->pic_order_cnt_lsb != b->pic_order_cnt_lsb ||
               a->delta_pic_order_cnt_bottom != b->delta_pic_order_cnt_bottom;
    if (a->pic_order_cnt_type == 1 && b->pic_order_cnt_type == 1)
        return a->delta_pic_order_cnt[0] != b->delta_pic_order_cnt[0] ||
               a->delta_pic_order_cnt[1] != b->delta_pic_order_cnt[1];
    return a->pic_order_cnt_type != b->pic_order_cnt_type;
}

// Needs the header and order counts committed by Q264_ReadSliceHeader. d->dec_picture is set only
// near the end, so a failure on the way leaves no half-built picture open.
int32_t InitPicture(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    const H264SliceHeader* h = &img->currentSlice->header;
    // Gap frames are stored before this picture is allocated, so they take earlier storeCounter
    // values and IsSecondField sees the dpb as the gap left it.
    int32_t result = CheckFrameNumGap(d, h);
    if (result != Q264_OK)
        return result;
    bool second = IsSecondField(d, h->structure, (int32_t)h->frame_num, h->nal_ref_idc, h->idr_flag);
    const H264Picture* first = nullptr;
    if (second)
        first =
            d->dpb.last_picture->is_used == 1 ? &d->dpb.last_picture->top_field : &d->dpb.last_picture->bottom_field;
    // A second field follows its first field's mode.
    bool reconstruct = second ? first->buffer != nullptr : !(img->info.options & H264_OPTION_NO_RECONSTRUCTION);
    H264Picture* p = alloc_storable_picture(d, h->structure, reconstruct, second ? first->buffer : nullptr);
    if (!p)
        return Q264_OUT_OF_MEMORY;
    p->info = img->info;
    p->slice_type = h->slice_type;
    p->poc = img->poc.ThisPOC;
    p->top_poc = img->poc.toppoc;
    p->bottom_poc = img->poc.bottompoc;
    p->frame_num = (int32_t)h->frame_num;
    p->idr_flag = h->idr_flag;
    p->nal_ref_idc = h->nal_ref_idc;
    p->coded_frame = h->structure == FRAME;
    p->marking = h->marking;
    p->poc_msb = img->poc.PicOrderCntMsb;
    p->poc_lsb = (int32_t)h->pic_order_cnt_lsb;
    p->frame_num_offset = img->poc.FrameNumOffset;
    // The low two bits of ident hold the structure, the rest a running number. When storeCounter
    // reaches 5 the base is 20; a second field masks its partner's ident back to 20 and adds its
    // own structure, so both fields share the number.
    p->ident = second ? (first->ident & ~(int64_t)3) | h->structure : (++d->storeCounter << 2) | h->structure;
    if (reconstruct) {
        result = init_global_buffers(d);
        if (result == Q264_OK)
            result = FmoInit(d);
        if (result != Q264_OK) {
            free_picture(p);
            return result;
        }
        // A record is filled when its macroblock starts; until then only its
        // slice number (none) is read.
        for (int32_t i = 0; i < img->PicSizeInMbs; ++i) {
            img->mb_data[i].slice_nr = -1;
            img->intra_block[i] = 1;
        }
    }
    img->num_dec_mb = 0;
    img->current_slice_nr = 0;
    d->dec_picture = p;
    d->pictureStart = 0;
    PictureKeyOf(h, d->active_sps, &d->pictureKey);
    return Q264_OK;
}

int32_t ExitPicture(H264_DECODER* d)
{
    H264Picture* p = d->dec_picture;
    if (!p)
        return Q264_OK;
    H264ImageState* img = &d->img;
    if (p->buffer) {
        // Concealment comes first so that the still-block marking, the deblocking and the border
        // copy work on a complete picture.
        ConcealRemainingMbs(d);
        // Later B pictures read the still blocks of a reference picture.
        if (p->nal_ref_idc)
            MarkStillBlocks(p, img->PicSizeInMbs);
        // Filtering comes before the border extension, so the copied edges hold filtered samples.
        if (d->macroblockLayer)
            d->macroblockLayer->DeblockPicture(d);
        // Only reference pictures are read outside their area (by inter
        // prediction).
        if (p->nal_ref_idc)
            ExtendPictureBorders(p->buffer);
    }
    d->dec_picture = nullptr;
    // The values for the order count update are copied out here, so nothing below reads p once
    // store_picture_in_dpb has it.
    H264PocSnapshot snapshot = {p->nal_ref_idc, HasMmco5(&p->marking), p->structure,
                                p->top_poc,     p->bottom_poc,         p->poc_msb,
                                p->poc_lsb,     p->frame_num_offset,   p->frame_num};
    int32_t result = store_picture_in_dpb(d, p);
    UpdatePOCState(&img->poc, d->active_sps, &snapshot);
    // After operation 5 the picture counts as frame_num 0, so a following frame_num of 1 is no
    // gap. Non-reference pictures leave PrevRefFrameNum as it was.
    if (snapshot.nal_ref_idc)
        img->poc.PrevRefFrameNum = snapshot.has_mmco5 ? 0 : snapshot.frame_num;
    ++img->number;
    img->current_mb_nr = -4712;
    img->current_slice_nr = 0;
    img->num_dec_mb = 0;
    d->pictureStart = 1;
    return result;
}

int32_t DecodeSlice(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    H264Slice* slice = img->currentSlice;
    // ComputeWeights reads the order counts of listed reference pictures, so init_lists and
    // reorder_ref_lists must have run for this slice.
    if (img->apply_weights)
        ComputeWeights(d);
    // Used as an address without scaling, since MBAFF frames, where it would count macroblock
    // pairs, are refused while the header is read.
    img->current_mb_nr = (int32_t)slice->header.first_mb_in_slice;
    slice->next_header = H264_NEXT_HEADER_NONE;
    slice->partArr[0].readSyntaxElement = d->active_pps->entropy_coding_mode_flag ? nullptr : ReadElementCavlc;
    if (!d->macroblockLayer) {
        TraceDecoderError(-1, "no macroblock layer: slice at mb %d not decoded", img->current_mb_nr);
        return Q264_DECODE_FAILED;
    }
    int32_t result = d->macroblockLayer->DecodeSliceData(d);
    if (result == Q264_OK)
        return Q264_OK;
    // The macroblock that failed is concealed with the ones never reached.
    if (img->current_mb_nr >= 0 && img->current_mb_nr < img->PicSizeInMbs)
        img->mb_data[img->current_mb_nr].slice_nr = -1;
    TracePrintf("\n decode_frame_slice failed! current_mb_nr1 %d", img->current_mb_nr);
    return Q264_DECODE_FAILED;
}

int32_t __stdcall Q264_ReadSliceHeader(H264_DECODER* d, NALU* nalu, int32_t* codingType, int32_t* newPicture)
{
    if (newPicture)
        *newPicture = 0;
    if (!d || !d->started || !nalu || !nalu->buffer || nalu->length < 1)
        return Q264_DECODE_FAILED;
    d->headerReady = 0;
    if (nalu->nal_unit_type != 1 && nalu->nal_unit_type != 5)
        return Q264_DECODE_FAILED;
    DataPartition* partition = &d->img.currentSlice->partArr[0];
    if (!LoadNaluPayload(partition, nalu))
        return Q264_DECODE_FAILED;
    // Parsing goes to a separate record, because the committed header and img still describe the
    // open picture, which may have to be finished below.
    H264SliceHeader* h = &d->parsedHeader;
    memset(h, 0, sizeof(*h));
    h->nal_unit_type = nalu->nal_unit_type;
    h->nal_ref_idc = nalu->nal_ref_idc;
    h->idr_flag = nalu->nal_unit_type == 5;
    // An IDR picture is always a reference.
    if (h->idr_flag && h->nal_ref_idc == 0)
        return Q264_DECODE_FAILED;
    H264BitReader* r = partition->bitstream;
    int32_t result = ReadSliceHeaderFirstPart(r, h);
    const H264_SPS* sps = nullptr;
    const H264_PPS* pps = nullptr;
    if (result == Q264_OK)
        result = SelectParameterSets(d, h, &sps, &pps);
    if (result != Q264_OK)
        return result;
    if (h->slice_type == B_SLICE && sps->profile_idc == 66) {
        TraceDecoderError(900, " pDec->img.type==B_SLICE && pDec->active_sps->profile_idc == H264PROFILE_BASELINE ");
        return Q264_DECODE_FAILED;
    }
    result = ReadSliceHeaderRest(r, h, sps, pps);
    if (result != Q264_OK)
        return result;
    if (h->MbaffFrameFlag) {
        TraceDecoderError(-1, "MBAFF frames are not decoded");
        return Q264_DECODE_FAILED;
    }
    H264PictureKey key;
    PictureKeyOf(h, sps, &key);
    bool starts = !d->dec_picture || SpsChanges(d, sps, pps) || IsNewPicture(&d->pictureKey, &key);
    // An open picture here was not completed by its slices, so it is closed now. This must precede
    // the activation and commit below, since ExitPicture works with the old active_sps and picture
    // size.
    if (starts && d->dec_picture) {
        TracePrintf("\n error: slice loss happend..");
        ExitPicture(d);
    }
    result = ActivateParameterSets(d, h, sps, pps);
    if (result != Q264_OK)
        return result;
    CommitSliceHeader(d, h);
    result = DecodePictureOrderCount(d->active_sps, &d->img.currentSlice->header, &d->img.poc);
    if (result != Q264_OK)
        return result;
    int32_t coding = CodingTypeOf(h->slice_type);
    d->img.info.codingType = coding;
    d->changeFlag = d->previousPpsId != (int32_t)h->pic_parameter_set_id || d->previousStructure != h->structure;
    d->previousPpsId = (int32_t)h->pic_parameter_set_id;
    d->previousStructure = h->structure;
    d->setupResult = starts ? 2 : 3;
    d->headerReady = 1;
    d->headerStartsPicture = starts;
    if (codingType)
        *codingType = coding;
    if (newPicture)
        *newPicture = starts ? 1 : 0;
    return Q264_OK;
}

int32_t __stdcall Q264_ProcessNaluSlice(H264_DECODER* d)
{
    if (!d || !d->headerReady)
        return Q264_DECODE_FAILED;
    // Cleared at once so that a header is used one time: a second call without a new header fails.
    d->headerReady = 0;
    H264ImageState* img = &d->img;
    const H264SliceHeader* h = &img->currentSlice->header;
    // Redundant coded pictures are left out: the primary one is decoded.
    if (h->redundant_pic_cnt > 0)
        return Q264_OK;
    if (!d->dec_picture) {
        int32_t result = InitPicture(d);
        if (result != Q264_OK)
            return result;
    }
    // InitPicture set this to 0, so a picture's slices are numbered from 1 and stay distinct from
    // the -1 of an undecoded macroblock.
    ++img->current_slice_nr;
    d->dec_picture->slice_type = h->slice_type;
    init_lists(d, h->slice_type, h->structure);
    reorder_ref_lists(d);
    // Without sample storage no macroblocks are decoded or counted here, so the picture is still
    // open when the call returns.
    if (!d->dec_picture->buffer)
        return Q264_OK;
    int32_t result = DecodeSlice(d);
    // The picture is closed as soon as its last macroblock is counted. A decoding error takes
    // precedence over the result of the store.
    if (img->num_dec_mb >= img->PicSizeInMbs) {
        int32_t stored = ExitPicture(d);
        if (result == Q264_OK)
            result = stored;
    }
    return result;
}
