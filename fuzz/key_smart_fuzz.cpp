// Fuzz target of the key-SMART backup record written back into a running
// drive: the input is the 8100-byte record as the key-SMART restore takes it
// (what the input leaves out reads as zeros). The restore sets the
// superblocks' erase counts and the device layer's counters from it and
// stores them with a checkpoint; then the drive's SMART pages, its LBA
// mismatch log and a new backup are read. None of it may crash or freeze
// the drive, the mismatch log never lists more than it has room for, and the
// backup gives back the erase counts the record set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drive_rig.h"
#include "feature.h"
#include "health.h"
#include "qlm_nvme_smart.h"

namespace {

drive_rig::rig &drive()
{
    static drive_rig::rig *d = new drive_rig::rig(200);
    return *d;
}

// The drive's own backup, as a key-SMART backup gives it.
std::vector<std::vector<xt_u8>> seeds()
{
    std::vector<xt_u8> s(sizeof(t_backup_sblock_info));
    if (qlm_key_smart_backup(drive().dev(), s.data(), (xt_u32)s.size()) != 0) drive().fail("backup");
    return {s};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    drive_rig::write_seeds_if_asked(seeds);
    (void)drive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    drive_rig::rig &r = drive();
    const xt_u8 dev = r.dev();
    t_backup_sblock_info in{};
    memcpy(&in, data, size < sizeof in ? size : sizeof in);
    if (qlm_key_smart_restore(dev, &in, sizeof in) != 0) {
        fprintf(stderr, "restore refused a whole record\n%s\n", drive_rig::tail(r.log()).c_str());
        __builtin_trap();
    }
    nvme_smart_log smart{};
    (void)get_nvme_smart_log(dev, &smart);
    qlm_smart_log own{};
    get_qlm_smart_log(dev, &own);
    nvme_additional_smart_log more{};
    get_intel_nvme_smart_log(dev, &more);
    qlm_lbamismatch_log mm{};
    get_lbamismatch_log(dev, &mm);
    t_backup_sblock_info out{};
    const xt_u32 back = qlm_key_smart_backup(dev, &out, sizeof out);
    const std::string log = r.log();
    if (r.frozen() || back != 0 || mm.count > RVN_LBA_MISMATCH_ENTRIES) {
        fprintf(stderr, "restore: frozen %d, backup %u, mismatch count %u\n%s\n", (int)r.frozen(), back, mm.count,
                drive_rig::tail(log).c_str());
        __builtin_trap();
    }
    // The erase counts of the superblocks that no erase touched since.
    const xt_u32 n = r.ccp->cf.num_blk < RVN_BACKUP_SBLOCKS ? r.ccp->cf.num_blk : RVN_BACKUP_SBLOCKS;
    xt_u32 same = 0;
    for (xt_u32 i = 0; i < n; i++) same += out.pe[i] == in.pe[i];
    if (same + 8 < n) {
        fprintf(stderr, "restore: only %u of %u erase counts came back\n", same, n);
        __builtin_trap();
    }
    return 0;
}
