// The report as JSON: a JsonCpp value tree printed by its styled stream
// writer. Every value is the report's text; absent fields are left out.
#include "tools/status/status.h"

#include <json/json.h>

#include <ostream>

namespace status {

namespace {

// An object that gets no member stays a null value, as the writer prints it.
void add_fields(Json::Value& object, const field_table& table, const std::vector<slot>& slots)
{
    for (size_t i = 0; i < table.count && i < slots.size(); ++i)
        if (slots[i]) object[table.fields[i].name] = *slots[i];
}

}  // namespace

void write_json_card(Json::Value& adapter, const device_entry& d)
{
    Json::Value card;
    add_fields(card, tvx_table, d.fields);
    for (const auto& v : d.vsus) {
        Json::Value unit;
        add_fields(unit, vsu_table, v.fields);
        card["vsu"].append(unit);
    }
    adapter["talvex"].append(card);
}

void write_json(const report& r, std::ostream& out)
{
    Json::Value root;
    root["version"] = "1.0";
    Json::Value host;
    add_fields(host, host_table, r.host);
    Json::Value cluster;
    add_fields(cluster, cluster_table, r.cluster);
    host["cluster"].append(cluster);
    root["host"].append(host);
    for (const auto& a : r.adapters) {
        Json::Value adapter;
        add_fields(adapter, adapter_table, a.fields);
        for (const auto& d : a.devices) write_json_card(adapter, d);
        root["adapter"].append(adapter);
    }
    Json::StyledStreamWriter writer("    ");
    writer.write(out, root);
}

}  // namespace status
