/*
 * Builds the reference picture lists that a slice predicts from. init_lists first numbers the
 * stored pictures through ComputePicNums, then gathers short-term and long-term ones, sorts them
 * by slice type and structure, and copies the result into the decoder's listX. reorder_ref_lists
 * then edits listX in place by the commands of the current slice header. It must run after
 * init_lists, because it finds pictures by the numbers computed there and shifts the entries
 * placed there. A missing picture is a null entry in a list, not a failure.
 */
#include "H264RefLists.h"
#include "H264Decoder.h"
#include "Trace.h"
#include <cstring>

namespace {

// Fields of every store of a list: 2 x 16 at the most.
const int32_t kWorkSize = 2 * H264_MAX_DPB_SIZE + 2;

bool IsShortTerm(const H264Picture* p)
{
    // Null is accepted because the lists InsertAt walks may hold empty entries.
    return p && p->used_for_reference && !p->is_long_term;
}

bool IsLongTerm(const H264Picture* p)
{
    return p && p->used_for_reference && p->is_long_term;
}

// Stable insertion sorts.
template <class T, class Before> void SortBy(T* items, int32_t n, Before before)
{
    for (int32_t i = 1; i < n; ++i) {
        T item = items[i];
        int32_t j = i;
        // before must be a strict comparison: on equal items the loop stops, which keeps their
        // earlier order.
        while (j > 0 && before(item, items[j - 1])) {
            items[j] = items[j - 1];
            --j;
        }
        items[j] = item;
    }
}

// 8.2.4.2.5: the fields of a list of stores, alternating parity from the
// current field's; longTerm picks long-term fields, else short-term ones.
int32_t AlternateFields(H264FrameStore** stores, int32_t n, int32_t structure, bool longTerm, H264Picture** out,
                        int32_t size)
{
    // The structure values double as field bits: for a top field same is 1 and opposite 2, for a
    // bottom field the reverse.
    int32_t same = structure == TOP_FIELD ? 1 : 2, opposite = 3 - same;
    auto has = [longTerm](const H264FrameStore* fs, int32_t bit) {
        return ((longTerm ? LongTermBits(fs) : ShortTermBits(fs)) & bit) != 0;
    };
    int32_t i = 0, j = 0;
    // With a top field current and stores A (both fields marked), B (top only) and C (both), the
    // output is A top, A bottom, B top, C bottom, C top. A store without the wanted field is
    // skipped, and once one parity runs out the rest of the other follows in store order.
    while ((i < n || j < n) && size < kWorkSize) {
        while (i < n && !has(stores[i], same))
            ++i;
        if (i < n)
            out[size++] = PictureOfStore(stores[i++], same);
        while (j < n && !has(stores[j], opposite))
            ++j;
        // The size is tested again because the field appended just above may have filled the list.
        if (j < n && size < kWorkSize)
            out[size++] = PictureOfStore(stores[j++], opposite);
    }
    return size;
}

// Short-term references of a B slice: POC at or below the current first
// (descending), then above (ascending); the two groups swapped for list 1.
template <class T, class PocOf>
int32_t OrderByPoc(T* const* items, int32_t n, int32_t currPoc, bool list1, PocOf pocOf, T** out)
{
    // Either group may receive all the items, so n must not exceed kWorkSize.
    T* below[kWorkSize];
    T* above[kWorkSize];
    int32_t nb = 0, na = 0;
    for (int32_t i = 0; i < n; ++i) {
        // With a current POC of 6 and items at 8, 2, 4 and 12, below becomes 4, 2 and above 8, 12.
        // List 0 is then 4, 2, 8, 12 and list 1 is 8, 12, 4, 2.
        if (pocOf(items[i]) <= currPoc)
            below[nb++] = items[i];
        else
            above[na++] = items[i];
    }
    SortBy(below, nb, [pocOf](const T* a, const T* b) { return pocOf(a) > pocOf(b); });
    SortBy(above, na, [pocOf](const T* a, const T* b) { return pocOf(a) < pocOf(b); });
    T** first = list1 ? above : below;
    T** second = list1 ? below : above;
    int32_t nFirst = list1 ? na : nb, nSecond = list1 ? nb : na;
    int32_t size = 0;
    for (int32_t i = 0; i < nFirst; ++i)
        out[size++] = first[i];
    for (int32_t i = 0; i < nSecond; ++i)
        out[size++] = second[i];
    return size;
}

int32_t PictureOrder(const H264Picture* p)
{
    return p->poc;
}

int32_t StoreOrder(const H264FrameStore* fs)
{
    return FrameStorePoc(fs);
}

int32_t ShortTermFrames(H264Dpb* dpb, H264Picture** out)
{
    int32_t n = 0;
    // The value 3 means both field bits: a frame with only one field still marked short-term takes
    // no part in frame decoding.
    for (int32_t i = 0; i < dpb->ref_frames_in_buffer; ++i)
        if (ShortTermBits(dpb->fs_ref[i]) == 3)
            out[n++] = &dpb->fs_ref[i]->frame;
    return n;
}

int32_t LongTermFrames(H264Dpb* dpb, H264Picture** out)
{
    int32_t n = 0;
    for (int32_t i = 0; i < dpb->ltref_frames_in_buffer; ++i)
        if (LongTermBits(dpb->fs_ltref[i]) == 3)
            out[n++] = &dpb->fs_ltref[i]->frame;
    // The sort reads long_term_pic_num, so ComputePicNums must have run for a frame before this.
    SortBy(out, n,
           [](const H264Picture* a, const H264Picture* b) { return a->long_term_pic_num < b->long_term_pic_num; });
    return n;
}

int32_t LongTermStores(H264Dpb* dpb, H264FrameStore** out)
{
    int32_t n = dpb->ltref_frames_in_buffer;
    // The pointers are copied so that sorting leaves the buffer's own fs_ltref order alone. Stores
    // with one marked field stay in, since AlternateFields picks the fields later.
    memcpy(out, dpb->fs_ltref, (size_t)n * sizeof(*out));
    SortBy(out, n, [](const H264FrameStore* a, const H264FrameStore* b) {
        return a->long_term_frame_idx < b->long_term_frame_idx;
    });
    return n;
}

// Writes from index size on and returns the new size, so calls can be nested to chain groups.
// Items beyond kWorkSize are dropped.
int32_t Append(H264Picture** list, int32_t size, H264Picture* const* items, int32_t n)
{
    for (int32_t i = 0; i < n && size < kWorkSize; ++i)
        list[size++] = items[i];
    return size;
}

// Short-term frames come before long-term ones in each list. For slices other than B, l1 and n1
// are not written, so the caller must have set n1 to 0.
void InitFrameLists(H264_DECODER* d, int32_t sliceType, H264Picture** l0, int32_t* n0, H264Picture** l1, int32_t* n1)
{
    H264Dpb* dpb = &d->dpb;
    H264Picture* shortTerm[kWorkSize];
    H264Picture* longTerm[kWorkSize];
    int32_t ns = ShortTermFrames(dpb, shortTerm);
    int32_t nl = LongTermFrames(dpb, longTerm);
    if (sliceType != B_SLICE) {
        // Descending pic_num puts the most recently decoded frame first, also across a wrap of
        // frame_num, since older frames then have negative numbers.
        SortBy(shortTerm, ns, [](const H264Picture* a, const H264Picture* b) { return a->pic_num > b->pic_num; });
        *n0 = Append(l0, Append(l0, 0, shortTerm, ns), longTerm, nl);
        return;
    }
    H264Picture* ordered[kWorkSize];
    int32_t poc = d->img.poc.framepoc;
    int32_t n = OrderByPoc(shortTerm, ns, poc, false, PictureOrder, ordered);
    *n0 = Append(l0, Append(l0, 0, ordered, n), longTerm, nl);
    n = OrderByPoc(shortTerm, ns, poc, true, PictureOrder, ordered);
    *n1 = Append(l1, Append(l1, 0, ordered, n), longTerm, nl);
}

// Sorts whole stores first and lets AlternateFields choose their fields afterwards. The inner call
// writes the short-term fields and returns the index at which the outer call goes on with the
// long-term ones.
void InitFieldLists(H264_DECODER* d, int32_t sliceType, int32_t structure, H264Picture** l0, int32_t* n0,
                    H264Picture** l1, int32_t* n1)
{
    H264Dpb* dpb = &d->dpb;
    H264FrameStore* shortTerm[kWorkSize];
    H264FrameStore* longTerm[kWorkSize];
    int32_t ns = 0;
    for (int32_t i = 0; i < dpb->ref_frames_in_buffer; ++i)
        shortTerm[ns++] = dpb->fs_ref[i];
    int32_t nl = LongTermStores(dpb, longTerm);
    if (sliceType != B_SLICE) {
        // The key is the store's frame_num_wrap, because pic_num differs between the two fields of
        // a store.
        SortBy(shortTerm, ns,
               [](const H264FrameStore* a, const H264FrameStore* b) { return a->frame_num_wrap > b->frame_num_wrap; });
        *n0 =
            AlternateFields(longTerm, nl, structure, true, l0, AlternateFields(shortTerm, ns, structure, false, l0, 0));
        return;
    }
    H264FrameStore* ordered[kWorkSize];
    int32_t poc = d->img.poc.ThisPOC;
    int32_t n = OrderByPoc(shortTerm, ns, poc, false, StoreOrder, ordered);
    *n0 = AlternateFields(longTerm, nl, structure, true, l0, AlternateFields(ordered, n, structure, false, l0, 0));
    n = OrderByPoc(shortTerm, ns, poc, true, StoreOrder, ordered);
    *n1 = AlternateFields(longTerm, nl, structure, true, l1, AlternateFields(ordered, n, structure, false, l1, 0));
}

// 8.2.4.3.1 and 8.2.4.3.2: puts pic at refIdx and removes its later copies
// from the list of n + 1 entries.
void InsertAt(H264Picture** list, int32_t n, int32_t refIdx, H264Picture* pic, bool longTerm, int32_t num)
{
    // Makes room by moving the entries from refIdx on one place up. The last one lands in the
    // spare entry n, so the array needs n + 1 entries.
    for (int32_t c = n; c > refIdx; --c)
        list[c] = list[c - 1];
    list[refIdx] = pic;
    // Closes the gap left by the duplicate. Inserting C at 0 into A, B, C gives C, A, B, C after
    // the shift and C, A, B, null after this pass.
    int32_t next = refIdx + 1;
    for (int32_t c = refIdx + 1; c <= n; ++c) {
        H264Picture* e = list[c];
        // The kind is compared as well as the number, since a short-term and a long-term picture
        // can carry the same number.
        bool copy = longTerm ? (IsLongTerm(e) && e->long_term_pic_num == num) : (IsShortTerm(e) && e->pic_num == num);
        if (!copy)
            list[next++] = e;
    }
    while (next <= n)
        list[next++] = nullptr;
}

void ReorderList(H264_DECODER* d, int list)
{
    const H264SliceHeader* h = &d->img.currentSlice->header;
    H264Picture** entries = d->listX[list];
    int32_t n = h->num_ref_idx_active[list];
    int32_t structure = h->structure;
    // Field numbers are twice the frame numbers, so their range doubles too.
    int32_t maxPicNum = d->img.MaxFrameNum * (structure == FRAME ? 1 : 2);
    int32_t currPicNum = CurrPicNum(structure, (int32_t)h->frame_num);
    // Each short-term command is a difference from the previous one's result, the first from the
    // current picture. Long-term commands leave pred unchanged.
    int32_t pred = currPicNum;
    int32_t refIdx = 0;
    for (int32_t i = 0; i < h->reorder_count[list] && refIdx < n; ++i) {
        int32_t idc = h->reordering_of_pic_nums_idc[list][i];
        if (idc == 3)
            break;
        H264Picture* pic;
        bool longTerm = idc == 2;
        int32_t num;
        if (!longTerm) {
            int32_t abs = (int32_t)h->abs_diff_pic_num_minus1[list][i] + 1;
            // Take a frame with MaxFrameNum 16, frame_num 2 and a difference of 4: 2 - 4 = -2
            // wraps to 14. As 14 is above 2, num becomes -2, the pic_num that ComputePicNums gives
            // to frame_num 14.
            int32_t noWrap = idc == 0 ? pred - abs : pred + abs;
            if (idc == 0 && noWrap < 0)
                noWrap += maxPicNum;
            if (idc == 1 && noWrap >= maxPicNum)
                noWrap -= maxPicNum;
            // pred keeps the wrapped value before maxPicNum is taken off for num, as the next
            // difference starts from there.
            pred = noWrap;
            num = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
            int32_t bits = 0;
            H264FrameStore* fs = FindShortTermRef(d, structure, num, &bits);
            pic = fs ? PictureOfStore(fs, bits) : nullptr;
        } else {
            num = (int32_t)h->long_term_pic_idx[list][i];
            int32_t bits = 0;
            H264FrameStore* fs = FindLongTermRef(d, structure, num, &bits);
            pic = fs ? PictureOfStore(fs, bits) : nullptr;
        }
        if (!pic)
            TracePrintf("\n reference list modification names a picture the buffer does not hold (list %d, %d)", list,
                        num);
        // A null picture is inserted too and refIdx still advances, so later commands keep their
        // intended index.
        InsertAt(entries, n, refIdx++, pic, longTerm, num);
    }
    // Entry n only served as room for the shift. It is cleared so that no picture pushed off the
    // end stays behind.
    entries[n] = nullptr;
}

}  // namespace

// The store among n whose picture of the structure, marked with bits of
// marked(fs), has number num by numberOf.
template <class Marked, class NumberOf>
H264FrameStore* FindRef(H264FrameStore* const* stores, int32_t n, int32_t structure, int32_t num, Marked marked,
                        NumberOf numberOf, int32_t* bits)
{
    // Frame decoding tries only the value 3, which needs both fields marked. Field decoding tries
    // the top bit, then the bottom bit.
    int32_t first = structure == FRAME ? 3 : 1, last = structure == FRAME ? 3 : 2;
    for (int32_t i = 0; i < n; ++i) {
        H264FrameStore* fs = stores[i];
        for (int32_t bit = first; bit <= last; ++bit) {
            if ((marked(fs) & bit) == bit && numberOf(PictureOfStore(fs, bit)) == num) {
                *bits = bit;
                return fs;
            }
        }
    }
    // bits is not written when nothing matches.
    return nullptr;
}

H264FrameStore* FindShortTermRef(H264_DECODER* d, int32_t structure, int32_t picNum, int32_t* bits)
{
    return FindRef(
        d->dpb.fs_ref, d->dpb.ref_frames_in_buffer, structure, picNum, ShortTermBits,
        [](const H264Picture* p) { return p->pic_num; }, bits);
}

H264FrameStore* FindLongTermRef(H264_DECODER* d, int32_t structure, int32_t longTermPicNum, int32_t* bits)
{
    return FindRef(
        d->dpb.fs_ltref, d->dpb.ltref_frames_in_buffer, structure, longTermPicNum, LongTermBits,
        [](const H264Picture* p) { return p->long_term_pic_num; }, bits);
}

int32_t CurrPicNum(int32_t structure, int32_t frameNum)
{
    // The added 1 matches what ComputePicNums adds to fields of the current parity. With frame_num
    // 5 the current field is 11, while the fields of frame 4 are 9 for the same parity and 8 for
    // the opposite.
    return structure == FRAME ? frameNum : 2 * frameNum + 1;
}

void ComputePicNums(H264_DECODER* d, int32_t structure, int32_t frameNum)
{
    H264Dpb* dpb = &d->dpb;
    int32_t topAdd = structure == TOP_FIELD ? 1 : 0, bottomAdd = structure == BOTTOM_FIELD ? 1 : 0;
    for (int32_t i = 0; i < dpb->ref_frames_in_buffer; ++i) {
        H264FrameStore* fs = dpb->fs_ref[i];
        // A frame_num above the current one dates from before the counter wrapped: with
        // MaxFrameNum 16 and current 2, a stored 15 becomes -1 and sorts as older than 1.
        fs->frame_num_wrap = fs->frame_num > frameNum ? fs->frame_num - d->img.MaxFrameNum : fs->frame_num;
        if (structure == FRAME) {
            fs->frame.pic_num = fs->top_field.pic_num = fs->bottom_field.pic_num = fs->frame_num_wrap;
        } else {
            fs->top_field.pic_num = 2 * fs->frame_num_wrap + topAdd;
            fs->bottom_field.pic_num = 2 * fs->frame_num_wrap + bottomAdd;
        }
    }
    for (int32_t i = 0; i < dpb->ltref_frames_in_buffer; ++i) {
        H264FrameStore* fs = dpb->fs_ltref[i];
        if (structure == FRAME) {
            // Only the frame's number is set here; the long-term numbers of the two fields keep
            // their earlier values.
            fs->frame.long_term_pic_num = fs->long_term_frame_idx;
        } else {
            fs->top_field.long_term_pic_num = 2 * fs->long_term_frame_idx + topAdd;
            fs->bottom_field.long_term_pic_num = 2 * fs->long_term_frame_idx + bottomAdd;
        }
    }
}

void init_lists(H264_DECODER* d, int32_t sliceType, int32_t structure)
{
    // Clearing first makes every entry not filled below a null one. Intra slices return with both
    // lists empty.
    memset(d->listX, 0, sizeof(d->listX));
    d->listXsize[0] = d->listXsize[1] = 0;
    if (sliceType == I_SLICE || sliceType == SI_SLICE)
        return;
    // Must precede the list building, whose sorts read these numbers; reorder_ref_lists uses them
    // again.
    ComputePicNums(d, structure, d->img.frame_num);
    H264Picture* l0[kWorkSize];
    H264Picture* l1[kWorkSize];
    int32_t n0 = 0, n1 = 0;
    if (structure == FRAME)
        InitFrameLists(d, sliceType, l0, &n0, l1, &n1);
    else
        InitFieldLists(d, sliceType, structure, l0, &n0, l1, &n1);
    // 8.2.4.2.3, 8.2.4.2.4: list 1 differs from list 0 in its first two
    // entries when they would be equal.
    if (sliceType == B_SLICE && n1 > 1 && n0 == n1 && memcmp(l0, l1, (size_t)n0 * sizeof(l0[0])) == 0) {
        // The lists coincide when, for instance, all short-term POCs lie on one side of the
        // current one. The comparison covers the whole lists, before they are cut to the active
        // count.
        H264Picture* first = l1[0];
        l1[0] = l1[1];
        l1[1] = first;
    }
    const H264SliceHeader* h = &d->img.currentSlice->header;
    for (int list = 0; list < 2; ++list) {
        int32_t active = h->num_ref_idx_active[list];
        int32_t initial = list ? n1 : n0;
        for (int32_t i = 0; i < active && i < initial; ++i)
            d->listX[list][i] = list ? l1[i] : l0[i];
        // The size is the active count even when fewer pictures were found: with 3 active and 2
        // found, the third entry stays null.
        d->listXsize[list] = active;
    }
}

int32_t reorder_ref_lists(H264_DECODER* d)
{
    const H264SliceHeader* h = &d->img.currentSlice->header;
    for (int list = 0; list < 2; ++list) {
        if (h->num_ref_idx_active[list] > 0 && h->ref_pic_list_reordering_flag[list])
            ReorderList(d, list);
        // Runs after the modification, which may fill a gap or create one. Only the first gap of a
        // list is traced, and the result is still Q264_OK.
        for (int32_t i = 0; i < d->listXsize[list]; ++i) {
            if (!d->listX[list][i]) {
                TracePrintf("%s", list ? "\n\n  number of entries in list 1 smaller than num_ref_idx_l1_active_minus1"
                                       : "\n\n number of entries in list 0 smaller than num_ref_idx_l0_active_minus1");
                break;
            }
        }
    }
    return Q264_OK;
}
