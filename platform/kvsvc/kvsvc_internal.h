// The service's model of the drive, shared by the request handling and the store.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvsvc.h"
#include "kvsvc_test.h"
#include "qlm_kv_ioctl.h"

struct svc_block {
    uint16_t memid = 0;
    uint8_t stream = 0;
    uint8_t preserve = 0;
    uint32_t llsid = 0;                 // the block's last segment
    uint32_t pad_page = QKV_NO_PAGE;    // the page at append point 16
    std::vector<uint32_t> data;         // namespace page of each data append point, in order
};

struct svc_stream {
    uint16_t cur_bid = 0xFFFF;
    uint8_t recorded = 0;
    uint64_t nvm_cnt = 0;               // bytes staged
    uint32_t nvm_page = QKV_NO_PAGE;    // namespace page the staged bytes belong to
    std::array<uint8_t, QKV_NVM_SIZE> nvm{};
    // Not kept in the store: the page the stream wrote last and the block
    // whose data points it joined (a padding page written just before a link
    // belongs to the block being linked).
    uint32_t last_page = QKV_NO_PAGE;
    int last_page_block = -1;
};

struct svc_ns {
    uint64_t sectors = 0;
    uint8_t kv = 0;
    std::map<uint16_t, svc_block> blocks;  // by the SDK's block id
    svc_stream streams[QKV_STREAM_MAX];
    int data_fd = -1;                       // the namespace's bytes
};

struct svc_drive {
    std::string dir;
    kvsvc_config cfg{};
    uint32_t ns_count = 0;
    svc_ns ns[QKV_NS_MAX];
};

// The store: state file and one data file per namespace.
int svc_store_save(const svc_drive &d);
int svc_store_load(svc_drive &d);
int svc_store_open_data(svc_drive &d, int ns);
std::string svc_store_state_path(const std::string &dir);
