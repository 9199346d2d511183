// Device table and drive open: the drive index comes from the node name, the
// slot is claimed, the controller built and the drive waited for.
#include "init.h"

#include <cstdio>
#include <cstring>

#include "kmem_cache_mgr.h"
#include "log.h"
#include "scheduler.h"

namespace {

// Longest sleep between two looks of the readiness wait, us: readiness,
// freeze and removal changes wake it at once.
constexpr xt_u64 READY_POLL_US = 100000;

// 1 when the drive is ready, -1 when it can no longer become ready, else 0.
int readiness(const rvn_controller *ccp)
{
    // The state is read once, so all the tests below judge the same value. The freeze and removal
    // flags count only while the state is still one of the two early ones: a drive that has
    // already reached a ready state gives 1 even with a flag set.
    const xt_32 ready = qlm_atomic_read(&ccp->scheduler->device_ready);
    if (ready == CSP_FREEZE || ready == CSP_FAILURE) return -1;
    if (ready != CSP_NOT_READY && ready != CSP_READY_BEFORE_B2N_INIT) return 1;
    if (qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->probe_sr)) return -1;
    return 0;
}

// True for both outcomes, ready and failed, so that a drive that dies during bring-up ends the
// wait too.
int readiness_settled(void *data) { return readiness(static_cast<const rvn_controller *>(data)) != 0; }

// 0 once the drive is ready, non-zero when it can no longer become ready.
int wait_device_ready(rvn_controller *ccp)
{
    // Rounded up so that a slow tick rate never yields 0 ticks: HZ 250 gives 25, HZ 1024 gives
    // 102.4 and so 103.
    const long ticks = (long)((READY_POLL_US * HZ + 999999) / 1000000);
    // A timeout only starts another look. There is no overall limit: the loop lasts until the
    // drive settles one way or the other.
    while (!qlm_thread_wait_event_timeout(&ccp->scheduler->thread_wait_queue, readiness_settled, ccp, ticks)) {
    }
    return readiness(ccp) < 0;
}

}  // namespace

void init_table_base(void)
{
    // A drive that fails to open does not stop the loop. The index is reset in each round so that
    // the log line cannot show the previous drive's.
    for (int i = 0; i < QLM_MAX_DRIVES; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/dev/qlmv%d", i);
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "%s: initialize dev %s\n", __func__, name);
        xt_u8 id = QLM_NO_DRIVE;
        // A failed bring-up also hands back its index: only the result tells.
        const qlmError r = rvnv_open_rvn_dev(name, &id, 0xFFFFFFFFu, nullptr, nullptr);
        rvn_log(id, RVN_INIT, PL_ACT, "%s: Registeration of dev %s is %s\n", __func__, name,
                r == NO_ERROR && id < QLM_MAX_DRIVES ? "successful" : "flled");
    }
}

void initialize_table(void) { init_table_base(); }

// Finds or builds the drive for a node name. A slot already filled under the same name is returned
// at once, without waiting for readiness; an empty one goes through init_rvn_dev, which does wait.
// The index may be written on failure too, so callers must go by the result.
qlmError rvnv_open_rvn_dev(const char *dev_name, xt_u8 *rvn_devID, xt_u32 nid, ftl_global_ctx *ctx,
                           rvn_thread_register cb)
{
    // A name the controller cannot keep whole could never be found again.
    if (!dev_name || !rvn_devID || strnlen(dev_name, RVN_DEV_NAME_LEN) == RVN_DEV_NAME_LEN)
        return ERROR_INVALID_PARAM;
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "%s, input dev name: %s\n", __func__, dev_name);
    // The number starts at the first digit anywhere in the path: "/dev/qlmv12" leaves "12".
    const char *cp = dev_name;
    while (*cp && (*cp < '0' || *cp > '9')) cp++;
    if (!*cp) return ERROR_INVALID_PARAM;
    xt_u8 index = 0;
    // The whole rest of the name must be a number up to 255, so "1p2" is refused. Base 0 lets the
    // prefix choose the base: "010" is 8.
    if (kstrtou8(cp, 0, &index)) {
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ERR, "devname %s cp %s contain invalid number %d\n", dev_name, cp, 0);
        return ERROR_INVALID_PARAM;
    }
    if (index >= QLM_MAX_DRIVES) {
        *rvn_devID = index;
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }

    rvn_controller *ccp = g_rvn_ctrl[index];
    if (ccp) {
        // Two spellings can lead to one slot: "/dev/qlmv1" and "/dev/qlmv01" both give index 1.
        // Only the name that filled the slot finds the drive again.
        if (strncmp(ccp->dev_name, dev_name, RVN_DEV_NAME_LEN) != 0) {
            *rvn_devID = QLM_MAX_DRIVES;
            return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        }
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "dev %s is already registered with rvn_devID %d\n", dev_name,
                index);
        *rvn_devID = index;
    } else {
        *rvn_devID = index;
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "The first time, dev %s is registered to rvn_devID %d\n", dev_name,
                index);
        int r = init_rvn_dev(dev_name, index, nid, ctx ? ctx->bd_param : nullptr, cb,
                             ctx ? ctx->ftl_mq_ctx : nullptr, rvn_devID);
        // The bring-up returns negative open codes as well as driver errors; callers see one
        // single error for them all.
        if (r) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        rvn_log(index, RVN_INIT, PL_ACT, "New registration of dev %s is done with rvn_devID: %d\n", dev_name, index);
        ccp = g_rvn_ctrl[index];
    }
    rvn_log(index, RVN_INIT, PL_ACT, "%s: dev %s is found with rvn_devID %d, dev_handle %p\n", __func__, dev_name,
            index, ccp ? ccp->dev_handle.fdk : nullptr);
    return NO_ERROR;
}

int init_rvn_dev(const char *dev_name, xt_u16 rvn_id, xt_u32 nid, bd_param_t *param, rvn_thread_register cb,
                 qlm_ftl_mq_ctx *context, xt_u8 *rvn_devID)
{
    // The range check also makes the later casts of the index to 8 bits lossless.
    if (rvn_id >= QLM_MAX_DRIVES || !dev_name) return ERROR_INVALID_PARAM;
    if (param)
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "-----Try to open dev %s goldimg %u comp_only %u\n", dev_name,
                param->goldimg, param->comp_only);
    else
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "-----Try to open dev %s\n", dev_name);

    handle h{};
    int code = qlm_device_open(dev_name, &h);
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "+++++Open dev %s with code %d, rvn_id %d dev_handle %08x\n", dev_name,
            code, rvn_id, (unsigned)(uintptr_t)h.fdk);
    rvn_report_extra(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "+++++Open dev %s with code %d, rvn_id %d dev_handle %08x\n",
                     dev_name, code, rvn_id, (unsigned)(uintptr_t)h.fdk);
    // Only a negative code is a failure; zero or more is the reference count of the open.
    if (code < 0) {
        rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "Could not open dev %s, or it's not available\n", dev_name);
        return code;
    }
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "dev %s opened, refcnt %d\n", dev_name, code);

    int r = get_rvn_controller(&g_rvn_ctrl[rvn_id], h, (xt_u8)rvn_id, nid, param, context, cb, rvn_devID);
    if (r) {
        rvn_log(rvn_id, RVN_INIT, PL_ACT, "Could not get rvn_controller. chk=%d \n", r);
        // No controller was built to take over the handle, so it is closed here.
        qlm_device_close(h);
        return r;
    }
    rvn_controller *ccp = g_rvn_ctrl[rvn_id];
    // The controller's threads run by now and read its index, which the
    // build set: it is not written again.
    snprintf(ccp->dev_name, sizeof(ccp->dev_name), "%s", dev_name);
    rvn_report_extra(rvn_id, RVN_INIT, PL_ACT, "====>New driver Dev name %s: rvn%d, dev_fdk %p<====\n", dev_name,
                     rvn_id, h.fdk);
    rvn_log(rvn_id, RVN_INIT, PL_ACT, "====>New driver Dev name %s: rvn%d, dev_fdk %p<====\n", dev_name, rvn_id,
            h.fdk);

    // This step returns nothing. If it fails, the page pool below notices: its manager record
    // comes from this module, and a module that is not ready refuses it, which ends in
    // ERROR_MALLOC.
    init_memory_module((xt_u8)rvn_id);
    qlmError pr = kmem_page_mgr_init((xt_u8)rvn_id, RVN_KMEM_PAGE_ORDER, RVN_KMEM_PAGES_PER_CPU);
    if (pr != NO_ERROR) return pr;

    // With either of these two flags the drive counts as open without the readiness wait.
    if (param && (param->goldimg || param->comp_only)) {
        rvn_log(rvn_id, RVN_INIT, PL_ACT, "goldimg || comp_only, DEVICE_READY for dev_fdk %p\n", h.fdk);
    } else if (wait_device_ready(ccp)) {
        rvn_log(rvn_id, RVN_INIT, PL_ERR, "rvn_identify_device eor and distory table...\n");
        return ERROR_DEVICE_NOT_READY;
    }

    const xt_u32 board = qlm_reg_read(h, REG_BOARD_TYPE);
    // Board types 32 to 47 keep the image at 0x1000000, all others at 0x800000.
    if (board >= 32 && board <= 47) {
        ccp->image_saddr = RVN_IMAGE_SADDR_KUSP;
        rvn_log(rvn_id, RVN_INIT, PL_ACT, "BOARD_TYPE KUSP image_saddr 0x%x\n", ccp->image_saddr);
    } else {
        ccp->image_saddr = RVN_IMAGE_SADDR_KUS;
        rvn_log(rvn_id, RVN_INIT, PL_ACT, "BOARD_TYPE KUS image_saddr 0x%x\n", ccp->image_saddr);
    }
    rvn_log(rvn_id, RVN_INIT, PL_ACT, "rvn_identify_device done\n");
    rvn_log(rvn_id, RVN_INIT, PL_ACT, "Device ready.\n");
    rvn_report_extra(rvn_id, RVN_INIT, PL_ACT, "rvn_identify_device done\n");
    rvn_report_extra(rvn_id, RVN_INIT, PL_ACT, "Device ready.\n");
    return 0;
}

// Answers from the scheduler's state alone and never waits. DEVICE_NOT_READY means the drive may
// still come up; ERROR_DEVICE_NOT_READY stands for a missing controller or scheduler, a freeze or
// a failure.
qlmError rvn_identify_device(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    rvn_scheduler *s = ccp ? ctrl_scheduler(ccp) : nullptr;
    if (!s) return ERROR_DEVICE_NOT_READY;
    switch (qlm_atomic_read(&s->device_ready)) {
    case CSP_READY: return DEVICE_READY;
    case CSP_NOT_READY:
    case CSP_READY_BEFORE_B2N_INIT: return DEVICE_NOT_READY;
    case CSP_FREEZE:
    case CSP_FAILURE: return ERROR_DEVICE_NOT_READY;
    default: return DEVICE_READY;
    }
}

qlmError identify_device(void) { return rvn_identify_device(0); }
