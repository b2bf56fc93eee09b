// Gathering the report: host and cluster, then the named card or every card,
// each under the adapter entry of its board (cards of one two-device board
// share it), with the card's storage units.
#include "tools/status/status.h"

#include <cstdio>
#include <cstring>

namespace status {

namespace {

void count_board_kind(report& r, dax_handle* adapter)
{
    dax_error_record err{};
    const bool has = dax_has_board_kind(adapter, &err) != 0;
    const uint64_t kind = has ? dax_board_kind(adapter, &err) : 0;
    if (!has || err.code != 0 || kind == 12 || kind > 15)
        ++r.unknown_adapter_count;
    else if (kind == 2)
        ++r.kestrin_count;
    else if (kind == 1 || kind == 13)
        ++r.twinboard_count;
    else if (kind == 3 || kind == 4)
        ++r.brannoc_count;
    else
        ++r.single_count;
}

// The adapter's serial number, or empty when the adapter does not open or has none.
std::string adapter_serial(dax_handle* adapter)
{
    if (adapter == nullptr || dax_open(adapter, nullptr) != 0) return {};
    std::string serial;
    dax_error_record err{};
    if (dax_has_serial_number(adapter, &err)) {
        const char* s = dax_serial_number(adapter, &err);
        if (err.code == 0 && s) serial.assign(s, strnlen(s, 128));
    }
    dax_close(adapter, nullptr);
    return serial;
}

void collect_card_entry(device_entry& d, const collect_options& opts)
{
    dax_handle* cursor = nullptr;
    dax_error_record err{};
    // Every unit's handle stays in the report: the previous one is not freed.
    while (dax_vsu_iterate(d.handle, &cursor, 0, &err)) {
        vsu_entry v;
        v.handle = cursor;
        collect_vsu(cursor, v.fields, opts);
        d.vsus.push_back(std::move(v));
    }
    collect_device(d.handle, d.fields, opts);
}

// Files an opened card under its adapter entry (a new one unless `share`
// finds the board's entry by serial number) and collects it.
void add_card(report& r, dax_handle* card, bool share, const collect_options& opts)
{
    ++r.device_count;
    dax_handle* adapter = nullptr;
    if (dax_adapter_create(card, &adapter, nullptr) != 0) adapter = nullptr;
    const std::string serial = adapter_serial(adapter);
    adapter_entry* entry = nullptr;
    if (serial.empty()) {
        r.adapters.emplace_back();
        entry = &r.adapters.back();
        entry->unavailable = true;
        entry->handle = adapter;
        entry->fields.resize(adapter_table.count);
    } else {
        if (share)
            for (auto& a : r.adapters)
                if (!a.unavailable && a.serial_number == serial) entry = &a;
        if (entry != nullptr) {
            dax_destroy(&adapter, nullptr);
        } else {
            r.adapters.emplace_back();
            entry = &r.adapters.back();
            entry->serial_number = serial;
            entry->handle = adapter;
            collect_adapter(adapter, entry->fields, opts);
            count_board_kind(r, adapter);
        }
    }
    entry->devices.emplace_back();
    device_entry& d = entry->devices.back();
    d.handle = card;
    collect_card_entry(d, opts);
}

}  // namespace

void collect_host(report& r, const collect_options& opts)
{
    // A handle that cannot be created leaves its slots empty, also with -u.
    r.host.assign(host_table.count, std::nullopt);
    r.cluster.assign(cluster_table.count, std::nullopt);
    dax_handle* host = nullptr;
    if (dax_host_create(&host, nullptr) == 0 && host != nullptr) {
        collect_fields(host_table, host, r.host, opts);
        dax_destroy(&host, nullptr);
    }
    dax_handle* cluster = nullptr;
    if (dax_create_cluster_handle(&cluster, nullptr) == 0 && cluster != nullptr) {
        collect_fields(cluster_table, cluster, r.cluster, opts);
        dax_destroy(&cluster, nullptr);
    }
}

bool gather(report& r, const char* device, bool show_unavailable, bool detail)
{
    collect_options opts;
    opts.show_unavailable = show_unavailable;
    opts.detail = detail;
    collect_host(r, opts);

    if (device != nullptr) {
        dax_handle* card = nullptr;
        dax_error_record err{};
        dax_error_code code = dax_tvx_create_by_name(device, &card, &err);
        if (code == 0) code = dax_open(card, &err);
        if (code != 0) {
            if (code == DAX_ERR_LOCK_HELD) {
                std::fprintf(stderr, "Error: %s\n", err.message);
                ++r.locked_count;
            } else if (code == DAX_ERR_PERMISSION_DENIED) {
                std::fprintf(stderr, "Error: %s: %s\n", device, err.message);
                r.refused = true;
            } else {
                std::printf("Error: could not open device '%s'.  Check that device exists.\n", device);
            }
            if (card) dax_destroy(&card, nullptr);
            return false;
        }
        add_card(r, card, false, opts);
        dax_close(card, nullptr);
        return true;
    }

    dax_handle* cursor = nullptr;
    dax_handle* skipped = nullptr;  // a card without entry, released once the walk is past it
    dax_error_record err{};
    while (dax_tvx_iterate(&cursor, 0, &err)) {
        if (skipped) dax_destroy(&skipped, nullptr);
        dax_error_record open_err{};
        const dax_error_code code = dax_open(cursor, &open_err);
        if (code != 0) {
            if (code == DAX_ERR_LOCK_HELD) {
                std::fprintf(stderr, "Error: %s\n", open_err.message);
                ++r.locked_count;
            }
            skipped = cursor;
            continue;
        }
        add_card(r, cursor, true, opts);
        dax_close(cursor, nullptr);
    }
    if (skipped) dax_destroy(&skipped, nullptr);
    if (err.code != 0) {
        std::fprintf(stderr, "Failed to iterate Talvex: %s\n", err.message);
        return false;
    }
    if (r.adapters.empty() && r.locked_count == 0) r.refused = card_refused();
    return true;
}

bool card_refused()
{
    // The walk passes over a card whose control device refuses this user as
    // over a missing one.
    for (uint32_t slot = 0; slot < 255; ++slot) {
        dax_handle* card = nullptr;
        dax_error_record refusal{};
        const dax_error_code code = dax_tvx_create_by_index(slot, &card, &refusal);
        if (card) dax_destroy(&card, nullptr);
        if (code == DAX_ERR_PERMISSION_DENIED) {
            std::fprintf(stderr, "Error: kcd%u: %s\n", slot, refusal.message);
            return true;
        }
    }
    return false;
}

void free_report(report& r)
{
    for (auto& a : r.adapters) {
        for (auto& d : a.devices) {
            for (auto& v : d.vsus)
                if (v.handle) dax_destroy(&v.handle, nullptr);
            if (d.handle) dax_destroy(&d.handle, nullptr);
        }
        if (a.handle) dax_destroy(&a.handle, nullptr);
    }
    r.adapters.clear();
}

}  // namespace status
