// The report as XML: a TinyXML document printed by its printer (four-blank
// indentation). Elements keep table order; absent fields have no element.
#include "tools/status/status.h"

#include <tinyxml.h>

#include <ostream>

namespace status {

namespace {

void add_fields(TiXmlElement* parent, const field_table& table, const std::vector<slot>& slots)
{
    // Slot i belongs to table entry i, so the two must stay in step; the loop ends at the shorter
    // one. A present but empty slot still gets its element.
    for (size_t i = 0; i < table.count && i < slots.size(); ++i) {
        if (!slots[i]) continue;
        auto* e = new TiXmlElement(table.fields[i].name);
        // LinkEndChild hands the node to its parent, which deletes it, so nothing here is freed by
        // hand.
        e->LinkEndChild(new TiXmlText(slots[i]->c_str()));
        parent->LinkEndChild(e);
    }
}

}  // namespace

void write_xml_vsu(TiXmlElement* card, const vsu_entry& v)
{
    auto* unit = new TiXmlElement("vsu");
    add_fields(unit, vsu_table, v.fields);
    card->LinkEndChild(unit);
}

void write_xml_card(TiXmlElement* adapter, const device_entry& d)
{
    auto* card = new TiXmlElement("talvex");
    add_fields(card, tvx_table, d.fields);
    // Units come after the card's fields, which keeps the fields together in table order.
    for (const auto& v : d.vsus) write_xml_vsu(card, v);
    adapter->LinkEndChild(card);
}

void write_xml(const report& r, std::ostream& out)
{
    // Owns the whole tree and frees it on return.
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    auto* root = new TiXmlElement("vkl-status");
    doc.LinkEndChild(root);
    auto* host = new TiXmlElement("host");
    root->LinkEndChild(host);
    add_fields(host, host_table, r.host);
    // Linked whether or not it gets fields: without a cluster it prints as an empty element.
    auto* cluster = new TiXmlElement("cluster");
    host->LinkEndChild(cluster);
    add_fields(cluster, cluster_table, r.cluster);
    for (const auto& a : r.adapters) {
        auto* adapter = new TiXmlElement("adapter");
        root->LinkEndChild(adapter);
        add_fields(adapter, adapter_table, a.fields);
        for (const auto& d : a.devices) write_xml_card(adapter, d);
    }
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    // The visit fills the printer's buffer, so indentation and line break must be set before it
    // and Str read after it.
    doc.Accept(&printer);
    out << printer.Str();
}

}  // namespace status
