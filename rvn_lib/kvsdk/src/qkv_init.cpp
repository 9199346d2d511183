// Initialisation (modes, namespace discovery, creation, recovery or a clean
// start), exit, and the exported resource API.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qkv_block.h"
#include "qkv_drive.h"
#include "qkv_recover.h"
#include "qlm_kvsdk.h"

// Closes what the namespace record holds (except `keep`) and empties it.
static void qkv_drop_ns(qkv_ns *ns, int keep)
{
    // A caller that still needs a descriptor passes it as `keep`; it stays open although the
    // record forgets it. With -1 both descriptors are closed.
    if (ns->fd_w >= 0 && ns->fd_w != keep)
        close(ns->fd_w);
    if (ns->fd_r >= 0 && ns->fd_r != keep)
        close(ns->fd_r);
    ns->fd_w = ns->fd_r = -1;
    // Rebuilding the object in place frees what its members own and returns each field to its
    // initial value, `ncap` included, so the namespace no longer counts as set up.
    std::destroy_at(ns);
    std::construct_at(ns);
}

// Every block and segment vacant.
static void qkv_init_ns(qkv_ns *ns)
{
    ns->block_id = std::vector<qkv_bid>(ns->block_cnt);
    ns->bid_vac.clear();
    for (uint16_t i = 0; i < ns->block_cnt; i++) {
        ns->block_id[i].id = i;
        ns->bid_vac.push_back(i);
    }
    // Sectors beyond the last whole segment are left unused. Segment ids start at 1 because 0 in a
    // block's segment list means that no segment is assigned: entry 0 of `ns_lsid` has id 1.
    uint64_t segs = ns->ncap / QKV_LS_SECTORS;
    ns->ns_lsid.assign(segs, qkv_lsid{});
    ns->lsid_vac.clear();
    for (uint64_t i = 0; i < segs; i++) {
        ns->ns_lsid[i].id = (uint32_t)(i + 1);
        ns->lsid_vac.push_back((uint32_t)(i + 1));
    }
    ns->cur_bid = QKV_NONE;
    ns->block_allocated = 0;
    memset(ns->blocks, 0, sizeof(ns->blocks));
}

// A namespace node another process holds refuses the open (EBUSY): said
// plainly, since two processes appending to one namespace would overwrite
// each other's pages.
static void qkv_note_busy(const char *p)
{
    // Reads errno as the failed open() left it, so nothing that may change errno can come between
    // the two.
    if (errno == EBUSY)
        qkv_print("%s is in use by another process: a key-value namespace serves one process at a time\n", p);
}

// A namespace of `sectors` that cannot hold its key-value blocks, said
// with the sizes that would do (namespace `idx` + 1 is the node path[idx]).
static void qkv_note_ns_size(const char *who, uint32_t idx, const char *node, uint64_t sectors)
{
    const uint64_t block = 1ull << QKV_NS_BLOCK_SHIFT;
    // The shifts turn 512-byte sectors into larger units: 4194304 sectors are 2048 MiB (>> 11) or
    // 2 GiB (>> 21).
    qkv_print("%s, namespace %u (%s) of %llu sectors (%llu MiB) holds %llu key-value blocks: a block is %llu sectors"
              " (%llu GiB), a namespace holds 1 to %u of them (%llu to %llu sectors)\n",
              who, idx + 1, node, (unsigned long long)sectors, (unsigned long long)(sectors >> 11),
              (unsigned long long)(sectors >> QKV_NS_BLOCK_SHIFT), (unsigned long long)block,
              (unsigned long long)(block >> 21), (unsigned)QKV_BLOCK_MAX, (unsigned long long)block,
              (unsigned long long)(block * QKV_BLOCK_MAX));
}

// Sets namespace `ns_iter` up empty: an existing namespace of the drive, or
// one created with `size` sectors.
static int qkv_create_ns(uint32_t *nsid, uint64_t size, int rd, const ns_entry_x *info, int flags)
{
    uint32_t idx = ns_iter;
    qkv_ns *ns = &ns_arr[idx];
    int rflags = O_RDONLY | ((flags & QKV_FLAG_DIRECT_READ) ? O_DIRECT : 0);
    int fd_r = rd;
    // Indexes below `ns_count` exist on the drive and are only opened; the index equal to
    // `ns_count` is created first, and one beyond it is refused because it would leave a gap.
    if (idx < ns_count) {
        if (size > info->ns_lba_cnt) {
            qkv_print("%s, ns %u holds %lu sectors, %lu asked\n", __func__, idx, (unsigned long)info->ns_lba_cnt,
                      (unsigned long)size);
            return -1;
        }
        // Size 0 takes the whole namespace; a smaller size than the drive's uses only its first
        // `size` sectors.
        ns->ncap = size ? size : info->ns_lba_cnt;
        // Namespace 0 reads through `rd`, which the caller has already opened on its node; a later
        // namespace needs a descriptor of its own.
        if (idx > 0 && (fd_r = open(path[idx], rflags)) < 0) {
            qkv_note_busy(path[idx]);
            qkv_print("Cannot open device %s for %d. %d\n", path[idx], idx, errno);
            return -1;
        }
    } else {
        if (idx != ns_count) {
            qkv_print("%s, ns_iter %d != %d ns_count\n", __func__, idx, ns_count);
            return -1;
        }
        if (size == 0) {
            qkv_print("%s, please pass in namespace size in lbas\n", __func__);
            return -1;
        }
        // Checked before the admin command, so that the drive is not left with a new namespace
        // that holds no block or too many.
        if ((size >> QKV_NS_BLOCK_SHIFT) == 0 || (size >> QKV_NS_BLOCK_SHIFT) > QKV_BLOCK_MAX) {
            qkv_note_ns_size(__func__, idx, path[idx], size);
            return -1;
        }
        int rc = qkv_create_ns_cmd(rd, size);
        if (rc != 0) {
            qkv_print("%s, namespace create of %lu sectors failed 0x%x\n", __func__, (unsigned long)size, rc);
            return -1;
        }
        // From here the namespace exists on the drive, even if a later step fails; a retry that
        // still has this count takes the branch for existing namespaces.
        ns_count++;
        ns->ncap = size;
        if ((fd_r = open(path[idx], rflags)) < 0) {
            qkv_note_busy(path[idx]);
            qkv_print("Cannot open device %s for %d. %d\n", path[idx], idx, errno);
            return -1;
        }
    }
    // Stored before the remaining checks, so that the caller's failure path finds the descriptor
    // in the record and closes it.
    ns->fd_r = fd_r;
    ns->nsze = ns->ncap;
    uint64_t blocks = ns->ncap >> QKV_NS_BLOCK_SHIFT;
    // The size of an existing namespace is first checked here. The limit also has to hold before
    // `blocks` is narrowed to 16 bits below.
    if (blocks == 0 || blocks > QKV_BLOCK_MAX) {
        qkv_note_ns_size(__func__, idx, path[idx], ns->ncap);
        return -1;
    }
    ns->fd_w = open(path[idx], O_RDWR | O_DIRECT);
    if (ns->fd_w < 0) {
        qkv_note_busy(path[idx]);
        qkv_print("Cannot open device %s O_DIRECT. %d\n", path[idx], errno);
        return -1;
    }
    ns->block_cnt = (uint16_t)blocks;
    ns->id = (uint8_t)idx;
    *nsid = idx;
    qkv_init_ns(ns);
    // Without drive info the stream counts as fresh: in mode 2 stream 0 gets an empty staging
    // buffer and is recorded on the drive, in mode 1 the call does nothing.
    if (qkv_recover_stream(ns, 0, nullptr) < 0)
        return -1;
    qkv_print("%s, ns[%d] size %d block %d\n", __func__, idx, (int)ns->ncap, (int)blocks);
    return 0;
}

// Marks a namespace set up in mode 1 as key-value; a namespace left unmarked
// would be taken for a new one at the next start.
static int qkv_mark(qkv_ns *ns, uint32_t idx)
{
    if (qkv_ms_mode != 1)
        return 0;
    if (qkv_ioctl_set_flag(ns->fd_r, idx) < 0) {
        qkv_print("set kv flag ioctl failed");
        return -1;
    }
    return 0;
}

// Frees every block of the namespace and clears the drive's key-value metadata.
static int qkv_clean(uint32_t index)
{
    qkv_ns *ns = &ns_arr[index];
    int rc = 0;
    if (ns->block_allocated > 0) {
        // In mode 2 all streams share this namespace, so each may have a current block to close;
        // in mode 1 the stream number is the namespace index.
        uint32_t first = qkv_ms_mode == 2 ? 0 : index;
        uint32_t last = qkv_ms_mode == 2 ? QKV_STREAM_MAX - 1 : index;
        for (uint32_t s = first; s <= last; s++) {
            uint16_t cb = qkv_get_stream_cbid(s);
            if (cb == QKV_NONE || cb >= ns->block_cnt || !qkv_stream_nvm(s))
                continue;
            qkv_block_close(s, cb);
            qkv_print("%s, stream %d cur_bid %d is closed\n", __func__, s, cb);
        }
        // Stops at the first block that cannot be freed. The metadata is then not cleared below,
        // so the drive still knows the blocks.
        for (uint16_t bid = 0; bid < ns->block_cnt && rc == 0; bid++) {
            if (!ns->blocks[bid])
                continue;
            // In mode 2 the owner is looked up from the block; a block without an owning stream
            // counts as a failure.
            int s = qkv_ms_mode == 2 ? qkv_stream_id_for_block(bid) : (int)index;
            if (s < 0 || qkv_block_free((uint32_t)s, bid, 1) < 0) {
                qkv_print("free block %d failed during card clean\n", bid);
                rc = -1;
            }
        }
    } else {
        qkv_print("kv set but no block was allocated. Skip trimming");
    }
    if (rc == 0 && qkv_ioctl_clean(ns->fd_r) < 0) {
        qkv_print("qkvclean meta data ioctl failed");
        rc = -1;
    }
    ns->block_id.clear();
    ns->ns_lsid.clear();
    return rc;
}

// Sets up the next index, `ns_iter`, for both exported initialisers: a namespace of its own in
// mode 1, a stream of namespace 0 in mode 2. `sized` selects the caller's name in messages, the
// test for a new namespace and the refusal to clean an unmarked one.
static int qkv_init_common(uint32_t *nsid, resource_t *res, int flags, uint32_t size, bool sized)
{
    const char *who = sized ? "qkv_init_size" : "qkv_init";
    if (ns_iter >= QKV_NS_MAX) {
        qkv_print("%s, Max streams have been reached. NO MORE STREAM CAN BE CREATED!\n", who);
        return -1;
    }
    std::lock_guard<std::mutex> guard(ns_init);
    int mode = (flags & QKV_FLAG_MODE1) ? 1 : 2;
    // The first initialisation fixes the mode for those that follow and empties all records; the
    // mode can change again only after an exit has released everything or a first initialisation
    // has failed.
    if (ns_iter == 0) {
        qkv_ms_mode = mode;
        for (qkv_ns &ns : ns_arr)
            qkv_drop_ns(&ns, -1);
    } else if (mode != qkv_ms_mode) {
        qkv_print(mode == 2 ? "Initiated with one ns multi-stream, don't support mix mode"
                            : "Initiated with mns multi-stream, don't support mix mode");
        return -1;
    }
    int rflags = O_RDONLY | ((flags & QKV_FLAG_DIRECT_READ) ? O_DIRECT : 0);
    int rd;
    bool own_rd = false;
    bool live = false;
    qkv_ns *ns = nullptr;
    ns_entry_x info;
    if (ns_count == 0) {
        // Node numbers start at 1, so path[0] is /dev/qld0n1.
        for (uint32_t i = 0; i < QKV_NS_MAX; i++)
            snprintf(path[i], sizeof(path[i]), "/dev/qld0n%x", i + 1);
        rd = open(path[ns_iter], rflags);
        if (rd < 0) {
            qkv_note_busy(path[ns_iter]);
            qkv_print("%s, Cannot open %s for %d init for ns %d.\n", who, path[ns_iter], rflags, ns_iter);
            goto fail;
        }
        // Tells the failure path that `rd` was opened here and must be closed, and that `ns_count`
        // has to be read from the drive again next time.
        own_rd = true;
        uint32_t cnt = 0;
        if (qkv_ioctl_ns_count(rd, &cnt) < 0) {
            qkv_print("%s recover ns_cnt ioctl failed", who);
            goto fail;
        }
        // `path` and `ns_arr` are indexed by namespace, so a larger count would lead past their
        // ends.
        if (cnt > QKV_NS_MAX) {
            qkv_print("%s, ns_cnt %u got from TPX bigger than 4\n", who, cnt);
            goto fail;
        }
        qkv_print("%s, ns_cnt %u got from TPX\n", who, cnt);
        ns_count = cnt;
    } else {
        // Borrowed from namespace 0, which goes on using it; a failure of this call must leave it
        // open.
        rd = ns_arr[0].fd_r;
    }

    if (qkv_ms_mode == 2 && ns_iter > 0) {
        // A further stream of namespace 0; one rebuilt at the first
        // initialisation keeps what recovery restored.
        qkv_ns *ns0 = &ns_arr[0];
        // Running qkv_recover_stream() on a ready stream would replace its staging buffer and zero
        // `nvm_cnt`, losing restored bytes. A direct return is enough on failure, since `rd` is
        // borrowed here.
        if (!ns0->stream[ns_iter].ready && qkv_recover_stream(ns0, ns_iter, nullptr) < 0)
            return -1;
        *nsid = ns_iter;
        res->block_cnt = ns0->block_cnt;
        res->page_size = QKV_PAGE_SIZE;
        ns_iter++;
        return 0;
    }

    memset(&info, 0, sizeof(info));
    if (qkv_ioctl_ns_info(rd, ns_iter, &info) < 0) {
        qkv_print("%s recover ns info ioctl failed", who);
        goto fail;
    }
    ns = &ns_arr[ns_iter];
    // A non-zero `ncap` marks a namespace as set up; qkv_exit() relies on the same test.
    live = ns->ncap != 0;
    ns->ns_pf = !live;
    ns->ns_kv = (uint8_t)info.ns_kv;
    res->block_cnt = (uint32_t)(info.ns_lba_cnt >> QKV_NS_BLOCK_SHIFT);
    res->page_size = QKV_PAGE_SIZE;
    {
        // With `ns_kv` 0 and two streams on the drive, the sized form takes the namespace as new,
        // while the plain form recovers it.
        bool is_new = sized ? info.ns_kv == 0 : (info.ns_kv == 0 && info.ns_stream_cnt == 0);
        if (!(flags & QKV_FLAG_CLEAN)) {
            if (live) {
                qkv_print("qkv is already initialized. You might want to clean KVSDK?");
                return -1;
            }
            if (is_new) {
                if (qkv_create_ns(nsid, size, rd, &info, flags) < 0 || qkv_mark(ns, ns_iter) < 0)
                    goto fail;
            } else {
                // A namespace that cannot be rebuilt completely is not handed out.
                if (qkv_recover_ns(ns_iter, &info, rd, flags) < 0) {
                    qkv_print("%s, recovery of ns %u failed\n", who, ns_iter);
                    goto fail;
                }
                *nsid = info.ns_id ? info.ns_id - 1u : ns_iter;
            }
        } else {
            if (sized && info.ns_kv == 0) {
                qkv_print("qkv is clean. Please re-init without clean flag.");
                goto fail;
            }
            if (!is_new) {
                // Cleaning walks the block table, so the blocks and their owners have to be
                // rebuilt from the drive before they can be freed.
                if (!live && qkv_recover_ns(ns_iter, &info, rd, flags) < 0) {
                    qkv_print("%s, recovery of ns %u failed\n", who, ns_iter);
                    goto fail;
                }
                if (qkv_clean(ns_iter) < 0) {
                    qkv_print("qkv clean failed.");
                    goto fail;
                }
                // `rd` has to survive the drop: the info query below uses it, and for namespace 0
                // qkv_create_ns() takes it over as the read descriptor.
                qkv_drop_ns(ns, rd);
                memset(&info, 0, sizeof(info));
                info.ns_lba_cnt = 0;
                // Cleaning changed the drive's metadata, and qkv_create_ns() takes the namespace
                // size from `info`, so the earlier answer is not reused.
                if (qkv_ioctl_ns_info(rd, ns_iter, &info) < 0) {
                    qkv_print("%s recover ns info ioctl failed", who);
                    goto fail;
                }
            }
            if (qkv_create_ns(nsid, size, rd, &info, flags) < 0 || qkv_mark(ns, ns_iter) < 0)
                goto fail;
        }
    }
    // Recovery allocates the buffer only when the drive names staged bytes; a buffer already
    // present may hold them and is kept.
    if (qkv_ms_mode == 1 && !ns->nvm && !(ns->nvm = qkv_alloc_pages(QKV_NVM_SIZE)))
        goto fail;
    ns->id = (uint8_t)ns_iter;
    ns->fd_r_bd0 = rd;
    // Counted from `ncap`, not from the drive's size, because the caller may have asked for less
    // than the whole namespace.
    if (ns_iter == 0)
        res->block_cnt = ns->block_cnt = (uint16_t)(ns->ncap >> QKV_NS_BLOCK_SHIFT);
    // The info was read before a new namespace was created; if it gave no size, the count comes
    // from the record.
    if (res->block_cnt == 0)
        res->block_cnt = ns->block_cnt;
    // Advanced only on success, so a failed call can be repeated for the same index.
    ns_iter++;
    return 0;

fail:
    // Nothing of a failed initialisation stays open or set up.
    if (ns && !live) {
        // Exactly one close of `rd`: here when the record holds another read descriptor or none
        // yet, otherwise in qkv_drop_ns(). A borrowed `rd` is passed as `keep` instead.
        if (own_rd && ns->fd_r != rd)
            close(rd);
        qkv_drop_ns(ns, own_rd ? -1 : rd);
    } else if (own_rd) {
        close(rd);
    }
    // Forces the next attempt to open the node and ask the drive for its namespace count again.
    if (own_rd)
        ns_count = 0;
    if (ns_iter == 0)
        qkv_ms_mode = 0;
    return -1;
}

// In mode 2 any valid `nsid` ends all streams, because they share namespace 0; in mode 1 only the
// named namespace goes. Streams are ended before the namespace is released.
static int qkv_exit(uint32_t nsid)
{
    std::lock_guard<std::mutex> guard(ns_init);
    if (qkv_ms_mode == 2) {
        for (uint32_t s = 0; s < QKV_STREAM_MAX; s++)
            qkv_do_exit_one(s);
        qkv_release(0);
    } else {
        qkv_do_exit_one(nsid);
        qkv_release(nsid);
    }
    // Once nothing is set up any more, a later initialisation starts afresh
    // from what the drive holds.
    for (const qkv_ns &ns : ns_arr)
        if (ns.ncap != 0)
            return 0;
    // While another namespace is still set up, `ns_iter` keeps its value: with 0 and 1 in use,
    // releasing 1 leaves the next initialisation at index 2.
    ns_iter = 0;
    ns_count = 0;
    qkv_ms_mode = 0;
    return 0;
}

// ---- exported API ----

enum status resource_dev_info(uint32_t *nsid, resource_t *res, int flag)
{
    if (!nsid || !res)
        return S_INVALIDARGUMENT;
    // Size 0 takes an existing namespace whole; where one would have to be created, the call
    // fails, since creation needs a size.
    return qkv_init_common(nsid, res, flag, 0, false) == 0 ? S_OK : S_IOERROR;
}

// `size` counts sectors in 32 bits, so just under 2 TiB of 512-byte sectors can be asked for.
enum status resource_dev_info_size(uint32_t *nsid, resource_t *res, int flag, uint32_t size)
{
    if (!nsid || !res)
        return S_INVALIDARGUMENT;
    return qkv_init_common(nsid, res, flag, size, true) == 0 ? S_OK : S_IOERROR;
}

enum status resource_allocate_block(uint32_t nsid, uint32_t *block, uint64_t *block_size)
{
    // No block exists yet, so block 0 stands in to have `nsid` checked.
    if (!block || !block_size || !qkv_valid(nsid, 0))
        return S_INVALIDARGUMENT;
    int rc = qkv_block_alloc(nsid, block, block_size);
    // Lack of room is reported apart from drive errors, so a caller can release blocks and try
    // again.
    return rc == 0 ? S_OK : rc == QKV_NO_ROOM ? S_FULL : S_IOERROR;
}

enum status resource_write(uint32_t nsid, uint32_t block, uint64_t offset, const void *buf, uint64_t size)
{
    // A null buffer is accepted only together with size 0.
    if (!qkv_valid(nsid, block) || (!buf && size))
        return S_INVALIDARGUMENT;
    int rc = qkv_block_append(nsid, block, offset, buf, size);
    return rc == 0 ? S_OK : rc == QKV_NO_ROOM ? S_FULL : S_IOERROR;
}

enum status resource_read(uint32_t nsid, uint32_t block, uint64_t offset, void *buf, uint64_t size)
{
    if (!qkv_valid(nsid, block) || (!buf && size))
        return S_INVALIDARGUMENT;
    return qkv_block_read(nsid, block, offset, buf, size) == 0 ? S_OK : S_IOERROR;
}

enum status resource_check_tail(uint32_t nsid, uint32_t block, uint64_t *tail, uint64_t *block_size)
{
    if (!qkv_valid(nsid, block) || !tail || !block_size)
        return S_INVALIDARGUMENT;
    // Gives no result to test, so once the arguments pass, the answer is S_OK.
    qkv_check_tail(nsid, block, tail, block_size);
    return S_OK;
}

enum status resource_close_block(uint32_t nsid, uint32_t block)
{
    if (!qkv_valid(nsid, block))
        return S_INVALIDARGUMENT;
    return qkv_block_close(nsid, block) == 0 ? S_OK : S_IOERROR;
}

enum status resource_release_block(uint32_t nsid, uint32_t block)
{
    if (!qkv_valid(nsid, block))
        return S_INVALIDARGUMENT;
    // Passes 0 as the last argument, where qkv_clean() passes 1.
    return qkv_block_free(nsid, block, 0) == 0 ? S_OK : S_IOERROR;
}

enum status resource_exit(uint32_t nsid)
{
    if (!qkv_valid(nsid, 0))
        return S_INVALIDARGUMENT;
    // qkv_exit() has no failing path, so its result is not looked at.
    qkv_exit(nsid);
    return S_OK;
}
