/* A C caller that knows the library only by dax.h: start, walk the cards,
 * read a dozen attributes of each, stop. Prints one "name=value" line per
 * attribute and "cards=N" at the end, then the number of memory-module
 * records and whether a UUID survives its text; exits 1 at the first failure. */
#include "dax.h"

#include <stdio.h>
#include <string.h>

static int failed(const char* what, const dax_error_record* err)
{
    fprintf(stderr, "%s: code %llu: %s\n", what, (unsigned long long)err->code, err->message);
    return 1;
}

#define CHECK(what)                                   \
    do {                                              \
        if (err.code != 0) return failed(what, &err); \
    } while (0)

static int read_card(dax_handle* card, unsigned index)
{
    dax_error_record err;
    const char* serial = dax_serial_number(card, &err);
    CHECK("serial_number");
    printf("%u serial_number=%s\n", index, serial);
    printf("%u product_name=%s\n", index, dax_product_name(card, &err));
    CHECK("product_name");
    printf("%u pci_addr=%s\n", index, dax_pci_addr(card, &err));
    CHECK("pci_addr");
    printf("%u pci_vendor_id=0x%04x\n", index, (unsigned)dax_pci_vendor_id(card, &err));
    CHECK("pci_vendor_id");
    printf("%u pci_device_id=0x%04x\n", index, (unsigned)dax_pci_device_id(card, &err));
    CHECK("pci_device_id");
    printf("%u pci_bus=%u\n", index, (unsigned)dax_pci_bus(card, &err));
    CHECK("pci_bus");
    printf("%u pcie_link_lanes=%u\n", index, (unsigned)dax_pcie_link_lanes(card, &err));
    CHECK("pcie_link_lanes");
    printf("%u pcie_slot_power_watts=%.1f\n", index, (double)dax_pcie_slot_power_watts(card, &err));
    CHECK("pcie_slot_power_watts");
    printf("%u ioctl_api_version_major=%u\n", index, (unsigned)dax_ioctl_api_version_major(card, &err));
    CHECK("ioctl_api_version_major");
    printf("%u ioctl_api_compatible=%u\n", index, (unsigned)dax_ioctl_api_compatible(card, &err));
    CHECK("ioctl_api_compatible");
    printf("%u driver_version=%s\n", index, dax_driver_version(card, &err));
    CHECK("driver_version");
    printf("%u tvx_state=%llu\n", index, (unsigned long long)dax_tvx_state(card, &err));
    CHECK("tvx_state");
    printf("%u ctrl_dev_path=%s\n", index, dax_ctrl_dev_path(card, &err));
    CHECK("ctrl_dev_path");
    /* A has-function answers without a value. */
    if (!dax_has_pci_subsys_vendor_id(card, &err)) return failed("has_pci_subsys_vendor_id", &err);
    printf("%u pci_subsys_vendor_id=0x%04x\n", index, (unsigned)dax_pci_subsys_vendor_id(card, NULL));
    return 0;
}

int main(void)
{
    dax_error_record err;
    if (dax_init(0, &err) != 0) return failed("dax_init", &err);
    if (!dax_is_driver_loaded()) return failed("dax_is_driver_loaded", &err);

    unsigned cards = 0;
    dax_handle* card = NULL;
    while (dax_tvx_iterate(&card, 1, &err)) {
        if (read_card(card, cards) != 0) {
            dax_destroy(&card, NULL);
            dax_fini();
            return 1;
        }
        ++cards;
    }
    CHECK("dax_tvx_iterate");
    printf("cards=%u\n", cards);

    /* The cards as memory-module records, and a UUID through its text. */
    vkl_nodlet_record* records[8];
    const int modules = vkl_enumerate_nodlets(records, 8);
    printf("nodlets=%d\n", modules);
    vkl_free_enumerated_nodlets(records, modules < 8 ? modules : 8);
    uint8_t uuid[16], back[16];
    char text[37];
    vkl_uuid_generate(uuid);
    vkl_uuid_unparse(uuid, text);
    printf("uuid_round_trip=%d\n", vkl_uuid_parse(text, back) == 0 && memcmp(uuid, back, 16) == 0);
    dax_fini();
    return 0;
}
