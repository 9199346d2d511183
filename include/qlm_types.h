// Types shared by both kernel libraries, the driver stand-in and the tools:
// fixed-width integers, the library-wide result enum and the small enums that
// cross every module boundary.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t xt_u8;
typedef uint16_t xt_u16;
typedef uint32_t xt_u32;
typedef uint64_t xt_u64;
typedef int8_t xt_8;
typedef int16_t xt_16;
typedef int32_t xt_32;
typedef int64_t xt_64;

typedef xt_u8 qlm_bool;
#define QLM_TRUE 1
#define QLM_FALSE 0

// The abstraction's 32-bit atomic counter; only touched through the
// qlm_atomic_* helpers of osal.h.
typedef struct {
    volatile xt_32 counter;
} qlm_atomic_t;

// Device handle: a kernel object pointer or a user-space descriptor.
typedef union {
    void *fdk;
    xt_64 fdu;
} handle;

// Result of every kernel-library operation. Three ranges: states that are not
// failures (below 128), device errors (128..) and host errors (4096..).
typedef enum qlmError {
    NO_ERROR = 0,
    DEVICE_READY = 0,
    CMD_PENDING = 1,
    READ_RETRY_NEEDED = 2,
    DEVICE_NOT_READY = 3,
    DEVICE_READ_WITH_DATALOSS = 4,
    STATUS_SEARCH_NOT_FOUND = 5,
    STATUS_SEARCH_FOUND = 6,
    FM_NEED_EXIT_THREAD = 7,
    GC_PADDING_LBA = 8,
    GC_NO_READ_READY = 9,
    GC_WRITE_FULL = 10,
    GC_LBA_OUT_OF_RANGE = 11,
    GSD_EXIT = 12,
    FM_DO_DATA_COMPARE = 13,
    FM_FREE_STATIC_BUFFER = 14,
    FM_FREE_BUFFER = 15,
    ERROR_R2C_N2B_OVERFLOW = 16,
    LINKED_LIST_IS_EMPTY = 17,
    TRIM_SKIP_MPAGE = 18,
    MPAGE_NEED_FORCED_FLUSH = 19,
    MPAGE_OUT_OF_RANGE = 20,
    NEED_CHECK_BLK_STATE = 21,
    BLK_IS_SEALED = 22,

    ERROR_CODE = 128,
    ERROR_DEVICE_NOT_READY = 129,
    ERROR_ACT_IS_FULL = 130,
    ERROR_WS_IS_FULL = 131,
    ERROR_WS_UNMATCH = 132,
    ERROR_INVALID_MID = 133,
    ERROR_NOT_SEALED_MID = 134,
    ERROR_TOO_MANY_SESSIONS = 135,
    ERROR_TOO_MANY_COMMANDS = 136,
    ERROR_CARD_IS_FULL = 137,
    ERROR_INVALID_PARAM = 138,
    ERROR_NO_FREE_BLOCK = 139,
    ERROR_ABORT_NON_PENDING_CMD = 140,
    ERROR_MEDIA_ERROR = 141,
    ERROR_MEDIA_ERROR_INJECT = 142,
    ERROR_TIMEOUT = 143,
    ERROR_INTERRUPT = 144,
    ERROR_FCQ_IS_FULL = 145,
    ERROR_LDPC_ERROR_INJECT = 146,

    ERROR_IPC_CONNECTION = 4096,
    ERROR_IPC_CALL = 4097,
    ERROR_DRIVER_RESOURCE_NOT_AVAILABLE = 4098,
    ERROR_ASSERT = 4099,
    ERROR_DEVICE_GONE = 4100,
    ERROR_UNKNOWN = 4101,
    ERROR_MALLOC = 4102,
    ERROR_NO_FREE_MEM_ID_AVAILABLE = 4103,
    ERROR_OPEN_FIFO_IS_EMPTY = 4104,
    ERROR_INVALID_L2P_ENTRY = 4105,
    ERROR_GATHER_MEM_ID_FULL = 4106,
    ERROR_READ_ERROR = 4107,
    ERROR_RMW_ERROR = 4108,
    ERROR_FOOTER_CORRUPTED = 4109,
    ERROR_CRC = 4110,
    ERROR_ERASED_PAGE = 4111,
    ERROR_DOUBLE_PROG = 4112,
    ERROR_READ_ERASED_PAGE = 4113,
    ERROR_DOUBLE_ERASE = 4114,
    ERROR_NULL_POINTER = 4115,
    ERROR_DISCARD_CMD = 4116,
    ERROR_NON_MEDIA_CRC = 4117,
    ERROR_COMPRESSION_PATH = 4118,
    // What a write completion hands its issuer when the drive is gone: the
    // completion's status word 0xFFFF without its phase bit. Write callbacks
    // get that status word shifted, any value up to this one.
    ERROR_WRITE_CMPL_GONE = 0x7FFF,
} qlmError;

// A submission refused for the moment (a queue, its credits or a driver
// resource full): the same command may be submitted again once one
// completes. Any other refusal stands.
static inline bool qlm_submit_busy(qlmError rc)
{
    return rc == ERROR_WS_IS_FULL || rc == ERROR_ACT_IS_FULL || rc == ERROR_WS_UNMATCH ||
           rc == ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
}

// Readiness of a drive's device layer.
enum {
    CSP_NOT_READY = 0,
    CSP_READY_BEFORE_B2N_INIT = 1,
    CSP_READY = 2,
    CSP_FREEZE = 3,
    CSP_FAILURE = 4,
};

// Drive state as the block layer sees it.
typedef enum qlm_device_state {
    QLM_DEVICE_STATE_NOT_READY = 0,
    QLM_DEVICE_STATE_RUNNING = 1,
    QLM_DEVICE_STATE_READONLY = 2,
    QLM_DEVICE_STATE_READONLY_BY_DATALOSS = 3,
    QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS = 4,
    QLM_DEVICE_STATE_FREEZE = 5,
    QLM_DEVICE_STATE_REMOVE = 6,
} qlm_device_state;

typedef enum PRINT_LEVEL {
    PL_ERR = 0,
    PL_WNT = 1,
    PL_STH = 2,
    PL_ACT = 3,
    PL_LOG = 4,
    PL_DBG_0 = 5,
    PL_DBG_1 = 6,
    PL_DBG_2 = 7,
} PRINT_LEVEL;

typedef enum RVN_MODULE {
    RVN_ACT = 0, RVN_RAID, RVN_RCYCLE, RVN_PF, RVN_WL, RVN_RSCRUB, RVN_EH, RVN_MAP, RVN_RDIS,
    RVN_PERF, RVN_READ, RVN_WRITE, RVN_BLK, RVN_FREE, RVN_INIT, RVN_LOG, RVN_COMP, RVN_EC,
    RVN_R2C, RVN_FLASHM, RVN_B2N, RVN_DIAG, RVN_SCHDL, RVN_MODEL, RVN_SYS, NAND_PRINT,
    BLK_SYS = 26, BLK_SCHD, BLK_COH, BLK_REQ, BLK_PERF, BLK_GC, BLK_MAP, BLK_SECURERSE, BLK_ERH,
    BLK_RDISTB, BLK_PF, BLK_TH, BLK_MIM, BLK_PU, BLK_NSPC,
    MURFS_CALL = 41, MURFS_META, MURFS_BTREE, MURFS_XATTR, MURFS_PF, MURFS_DIR, MURFS_FILE,
    MURFS_INODE_D, MURFS_DEFRG,
    MODULE_END = 50,
} RVN_MODULE;
static_assert(NAND_PRINT == 25 && BLK_NSPC == 40 && MURFS_DEFRG == 49);

typedef enum QLM_ASSERT_HANDLE_ACTION {
    QLM_DEVICE_NORMAL = 0,
    QLM_FREEZE_TO_RDONLY = 1,
    QLM_FREEZE_TO_NORMAL = 2,
    QLM_RDONLY_TO_NORMAL = 3,
    QLM_FREEZE_TO_STOP = 4,
} QLM_ASSERT_HANDLE_ACTION;

// Numbers of the driver's host log files.
typedef enum qlm_logtype {
    QLM_LOG_STDOUT = 0,
    QLM_LOG_BLOCK = 1,
    QLM_LOG_BBD = 2,
    QLM_LOG_SLOG = 3,
    QLM_LOG_FCQ = 4,
    QLM_LOG_MAP = 5,
    QLM_LOG_JNL = 6,
    QLM_LOG_JNLRP = 7,
    QLM_META_BT = 8,
    QLM_META_REMAP = 9,
    QLM_META_HEADER = 10,
    QLM_META_BATCH = 11,
    QLM_META_JNL = 12,
    QLM_LOG_REG = 13,
    QLM_LOG_NUMENTRIES = 14,
} qlm_logtype;

// States of every private thread of both libraries.
enum {
    QLM_THRD_NONE = 0,
    QLM_THRD_CREATED = 1,
    QLM_THRD_IDLE = 2,
    QLM_THRD_RUNNING = 3,
    QLM_THRD_PARKING = 4,
    QLM_THRD_ASSERTED = 5,
    QLM_THRD_STOPPED = 6,
    QLM_THRD_SR = 7,
};

// System states of the device layer's state machine.
typedef enum system_task_state {
    STS_POWER_ON = 0,
    STS_WAIT_RESET_INIT = 1,
    STS_REFORMAT = 2,
    STS_DETECT = 3,
    STS_WAIT_BPAGE_LOAD = 4,
    STS_MF_INIT = 5,
    STS_WAIT_MF_BBD = 6,
    STS_PF_REC = 7,
    STS_WAIT_PF_REC = 8,
    STS_WAIT_FREE_READY = 9,
    STS_WAIT_SYSTEM_READY = 10,
    STS_RUN = 11,
    STS_SHUTDOWN_SEAL_PRE_STREAM = 12,
    STS_SHUTDOWN_DATA_FLUSH = 13,
    STS_SHUTDOWN_FLUSH_CHECK = 14,
    STS_SHUTDOWN_SEAL_FLUSH_STREAM = 15,
    STS_SHUTDOWN = 16,
    STS_SHUTDOWN_JNL_FLUSH = 17,
    STS_WAIT_SHUTDOWN = 18,
    STS_WAIT_SHUTDOWN_JNL_FLUSH = 19,
    STS_SHUTDOWN_END = 20,
} system_task_state;

enum { THREAD_SLEEP = 0, THREAD_RUN = 1, THREAD_STOP = 2 };

// Kinds of data on media.
typedef enum qlm_data_type {
    DT_USER = 0, DT_P2L = 1, DT_XOR = 2, DT_GARBAGE = 3, DT_EMPTY = 4, DT_BB = 5, DT_SYSTEM = 6,
    DT_FOOTER = 7, DT_HEADER = 8, DT_L2P = 9, DT_INVALID_USER = 10, DT_PART_INVLD_USR = 11,
    DT_DUMMY = 12, DT_GBB = 13, DT_UNKNOWN_TYPE = 14, DT_COUNT = 15,
} qlm_data_type;

#define QLM_MAX_DRIVES 32
#define QLM_NO_DRIVE 255
// The 36-bit software PBA with every bit set: no address.
#define QLM_INVALID_PBA 0xFFFFFFFFFULL
