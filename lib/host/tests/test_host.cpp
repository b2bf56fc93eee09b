// The host and cluster handles through the exports, on this machine and on a
// recorded memory report.
#include "lib/api/dax_api.h"
#include "lib/host/dax_host.h"

#include <gtest/gtest.h>

#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No driver host: the probe finds no control device here.
        char pattern[] = "/tmp/talvex_host_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("TALVEX_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        dax_run_cleanups();
        std::remove((root + "/meminfo").c_str());
        rmdir(root.c_str());
    }
    // A host handle whose memory figures come from this report.
    dax_handle* host_with_report(const std::string& report)
    {
        std::ofstream(root + "/meminfo") << report;
        auto platform = std::make_shared<dax::host_handle_linux>();
        platform->meminfo_path = root + "/meminfo";
        dax::host_handle* handle = nullptr;
        EXPECT_TRUE(dax_kind_tables_init(DAX_KIND_HOST));
        EXPECT_EQ(dax::host_handle::create_with(&handle, platform, nullptr), 0u);
        return dax_to_handle(handle);
    }
    std::string root;
};

TEST_F(Host, MemoryFiguresDriverProbeAndTrimOnThisMachine)
{
    dax_error_record err{};
    dax_handle* host = nullptr;
    ASSERT_EQ(dax_host_create(&host, &err), 0u);
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const uint64_t total = dax_ram_total_physical_bytes(host, &err);
    EXPECT_EQ(err.code, 0u);
    if (sizeof(long) == 8) {
        EXPECT_EQ(total, uint64_t(info.totalram) * info.mem_unit);
    }
    EXPECT_GT(dax_ram_available_physical_bytes(host, &err), 0u);
    EXPECT_LE(dax_ram_available_physical_bytes(host, &err), total);
    EXPECT_EQ(dax_ram_available_virtual_bytes(host, &err) <= dax_ram_total_virtual_bytes(host, &err), true);
    EXPECT_GE(dax_ram_total_virtual_bytes(host, &err), total);  // never below the physical memory
    EXPECT_EQ(dax_has_ram_available_kernel_bytes(host, &err), 1);
    // A flush stores the same figures again without asking the system.
    ASSERT_EQ(dax_clear_cache(host, &err), 0u);
    EXPECT_EQ(dax_ram_total_physical_bytes(host, &err), total);

    // Group 2 probes the driver: none here, yet the answer is there.
    EXPECT_EQ(dax_has_driver_loaded(host, &err), 1);
    EXPECT_EQ(dax_driver_loaded(host, &err), 0);

    // No trim facts on this system; trim_enabled is the only settable one and refused.
    EXPECT_EQ(dax_has_trim_enabled(host, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(err.message, "trim_enabled is not available.");
    EXPECT_EQ(dax_set_trim_enabled(host, 7, &err), DAX_ERR_ATTRIBUTE_NOT_SETTABLE);
    auto* base = dax_from_handle(host);
    EXPECT_EQ(base->set_u8_attribute(DAX_ATTR_DRIVER_LOADED, 1, &err), DAX_ERR_ATTRIBUTE_NOT_SETTABLE);
    EXPECT_STREQ(err.message, "Attribute 33 is not settable for object host.");

    // Kind checks: host accessors refuse other kinds and the other way round.
    dax_handle* other = nullptr;
    ASSERT_EQ(dax_host_create(&other, &err), 0u);
    EXPECT_EQ(dax_cluster_name(host, &err), std::string());
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_ip_address(host, &err), std::string());
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_ram_total_physical_bytes(nullptr, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_destroy(&other, &err), 0u);
    EXPECT_EQ(dax_destroy(&host, &err), 0u);
}

TEST_F(Host, NoClusterUnlessOneIsConfigured)
{
    dax_error_record err{};
    dax_handle* cluster = reinterpret_cast<dax_handle*>(1);
    EXPECT_EQ(dax_create_cluster_handle(&cluster, &err), DAX_ERR_INTERNAL_FAILURE);
    EXPECT_STREQ(err.message, "Internal failure. No cluster is configured on this computer.");
    EXPECT_EQ(cluster, reinterpret_cast<dax_handle*>(1));

    // The master test: 11 again until a flush, then not available, no new query.
    dax_handle* host = nullptr;
    ASSERT_EQ(dax_host_create(&host, &err), 0u);
    EXPECT_EQ(dax_is_cluster_master(host, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INTERNAL_FAILURE);
    EXPECT_EQ(dax_is_cluster_master(host, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INTERNAL_FAILURE);
    ASSERT_EQ(dax_clear_cache(host, &err), 0u);
    EXPECT_EQ(dax_has_is_cluster_master(host, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
    // The memory group is not touched by the cluster's failure.
    EXPECT_EQ(dax_has_ram_total_physical_bytes(host, &err), 1);
    EXPECT_EQ(dax_destroy(&host, &err), 0u);
}

// A cluster the state directory describes: its name and address, and this
// computer its master when it is the node that holds the address.
TEST_F(Host, AClusterTheStateDirectoryDescribes)
{
    char name[256] = "";
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct row {
        std::string description;
        dax_error_code created;
        uint8_t master;
        const char* error = nullptr;  // part of the creation's message
    };
    const row rows[] = {
        {"# the pair\nname = vault-pair\naddress = 10.1.2.3 ; its address\nowner = " + std::string(name) + "\n", 0, 1},
        {"name = vault-pair\naddress = 10.1.2.3\nowner = other-node\n", 0, 0},
        {"name=vault-pair\naddress=10.1.2.3\nowner=" + upper + "x\n", 0, 0},  // another name, letter case aside too
        {"name = vault-pair\n", DAX_ERR_INTERNAL_FAILURE, 0},  // no address: no cluster
        // The last of a key given twice; whole-line comments; CR LF line ends.
        {"name = old-pair\n; name = other\n\tname\t=\tvault-pair\r\naddress = 10.1.2.3 # here\r\n", 0, 0},
        // A line that is no "key = value" (or a key under a section) leaves no cluster, saying where.
        {"name = vault-pair\naddress = 10.1.2.3\nowner\n", DAX_ERR_INTERNAL_FAILURE, 0, "line 3: syntax error"},
        {"[pair]\nname = vault-pair\naddress = 10.1.2.3\n", DAX_ERR_INTERNAL_FAILURE, 0, "no name or no address"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.description);
        std::ofstream(root + "/cluster.ini") << r.description;
        dax_error_record err{};
        dax_handle* cluster = nullptr;
        ASSERT_EQ(dax_create_cluster_handle(&cluster, &err), r.created) << err.message;
        if (r.error) {
            EXPECT_NE(std::string(err.message).find(r.error), std::string::npos) << err.message;
        }
        dax_handle* host = nullptr;
        ASSERT_EQ(dax_host_create(&host, &err), 0u);
        EXPECT_EQ(dax_is_cluster_master(host, &err), r.master);
        EXPECT_EQ(err.code, r.created);
        if (r.created == 0) {
            EXPECT_STREQ(dax_cluster_name(cluster, &err), "vault-pair");
            EXPECT_STREQ(dax_ip_address(cluster, &err), "10.1.2.3");
            EXPECT_EQ(dax_destroy(&cluster, &err), 0u);
        }
        EXPECT_EQ(dax_destroy(&host, &err), 0u);
    }
    std::remove((root + "/cluster.ini").c_str());
}

TEST_F(Host, RecordedMemoryReports)
{
    // The virtual figures: physical memory and swap together, less what is
    // committed (Linux's CommitLimit is no part of them).
    struct row {
        const char* report;
        uint64_t total_physical;  // 0: the system call's
        uint64_t available_physical, total_virtual, available_virtual, kernel;
        bool has_kernel, has_virtual;
    };
    const row rows[] = {
        {"MemTotal: 100 kB\nMemAvailable:  40 kB\nSwapTotal: 20 kB\nCommitLimit: 70 kB\nCommitted_AS: 30 kB\n"
         "SUnreclaim: 5 kB\n",
         100 * 1024, 40 * 1024, 120 * 1024, 90 * 1024, 5 * 1024, true, true},
        // No unreclaimable figure: only the kernel figure is missing, the group is fine.
        {"MemTotal: 2 kB\nMemAvailable: 1 kB\nSwapTotal: 0 kB\nCommitted_AS: 1 kB\n", 2048, 1024, 2048, 1024, 0, false,
         true},
        // Overcommitted: nothing available, not a wrapped figure.
        {"MemTotal: 2 kB\nMemAvailable: 1 kB\nSwapTotal: 1 kB\nCommitted_AS: 9 kB\nSUnreclaim: 0 kB\n", 2048, 1024,
         3072, 0, 0, true, true},
        // Damaged lines count as missing; without the report's total no virtual figure.
        {"MemAvailable: 1 kB\nSwapTotal: x kB\nSwapTotalX: 3 kB\nSUnreclaim: 99999999999999999999 kB\n", 0, 1024, 0, 0,
         0, false, false},
        {"MemTotal: 2 kB\nMemAvailable: 1 kB\nCommitLimit: 1 kB\n", 2048, 1024, 0, 0, 0, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.report);
        dax_error_record err{};
        dax_handle* host = host_with_report(r.report);
        EXPECT_EQ(dax_ram_available_physical_bytes(host, &err), r.available_physical);
        EXPECT_EQ(err.code, 0u);
        EXPECT_EQ(dax_has_ram_total_virtual_bytes(host, &err), r.has_virtual ? 1 : 0);
        EXPECT_EQ(dax_ram_total_virtual_bytes(host, &err), r.total_virtual);
        EXPECT_EQ(dax_ram_available_virtual_bytes(host, &err), r.available_virtual);
        EXPECT_EQ(dax_has_ram_available_kernel_bytes(host, &err), r.has_kernel ? 1 : 0);
        EXPECT_EQ(dax_ram_available_kernel_bytes(host, &err), r.kernel);
        // The report's total when it has one, else the system call's.
        EXPECT_EQ(dax_has_ram_total_physical_bytes(host, &err), 1);
        if (r.total_physical != 0) {
            EXPECT_EQ(dax_ram_total_physical_bytes(host, &err), r.total_physical);
        }
        EXPECT_EQ(dax_destroy(&host, &err), 0u);
    }
}

TEST_F(Host, TheGenericPlatformRefusesAllButTheDriverProbe)
{
    std::shared_ptr<dax::host_handle_platform> platform;
    ASSERT_EQ(dax::host_handle_generic::create(&platform, nullptr), 0u);
    dax::host_handle* handle = nullptr;
    ASSERT_TRUE(dax_kind_tables_init(DAX_KIND_HOST));
    ASSERT_EQ(dax::host_handle::create_with(&handle, platform, nullptr), 0u);
    dax_handle* host = dax_to_handle(handle);
    dax_error_record err{};
    for (auto get : {dax_ram_total_physical_bytes, dax_ram_available_kernel_bytes}) {
        EXPECT_EQ(get(host, &err), 0u);
        EXPECT_EQ(err.code, DAX_ERR_OS_NOT_SUPPORTED);
    }
    EXPECT_EQ(dax_is_cluster_master(host, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_EQ(dax_has_trim_enabled(host, &err), 0);
    EXPECT_EQ(dax_has_driver_loaded(host, &err), 1);
    EXPECT_EQ(dax_destroy(&host, &err), 0u);
}

}  // namespace
