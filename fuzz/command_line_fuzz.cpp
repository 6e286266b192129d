// The server's command line under libFuzzer: the input is its arguments,
// separated by zero bytes (at most 40 of them), behind argv[0] "server".
// Beyond ASan's and UBSan's findings, what it checks of every input:
// - the parse ends in exactly one of two ways: it returns options, or it
//   ends the process (status 0 only for --help, -h or --version as the
//   whole first argument, -1 otherwise);
// - options that it returns keep every bound that server(1) gives: -c 1 to
//   65535, -s 0 to 65535, at most 8 addresses, each once and none under an
//   any-address of its family, at most 16 balancer networks, each once,
//   with no bit past its prefix, a PORT unless -i, and with -i no
//   listener's option at all;
// - every -p value that it took, parsed again alone, gives the same
//   network.
// The program's exit is wrapped (-Wl,--wrap=exit, fuzz/CMakeLists.txt) so
// that a parse that ends the process comes back here instead.
#include "balancers.h"
#include "options.h"
#include "report.h"

#include <netinet/in.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::jmp_buf parse_ended;
bool parsing = false;

void check(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "command_line_fuzz: %s\n", what);
    std::abort();
}

bool discard_message(const char *, std::size_t) { return true; }

bool is_info_request(const std::vector<std::string> &args)
{
    return args.size() > 1 && (args[1] == "--help" || args[1] == "-h" || args[1] == "--version");
}

bool same_endpoint(const ip_endpoint &a, const ip_endpoint &b)
{
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

bool bits_past_prefix(const balancer_network &n)
{
    for (unsigned bit = n.prefix; bit < 128; ++bit)
        if ((n.address.s6_addr[bit / 8] >> (7 - bit % 8) & 1) != 0)
            return true;
    return false;
}

void check_options(const server_options &o, const std::vector<std::string> &args)
{
    check(o.max_handlers >= 1 && o.max_handlers <= 65535, "-c out of its range");
    check(o.max_per_source <= 65535, "-s out of its range");
    check(o.address_count <= max_listen_addresses, "too many addresses");
    check(o.balancers.count <= max_balancer_networks, "too many balancer networks");
    if (o.inetd) {
        check(o.port == 0 && o.address_count == 0 && !o.reuse_address && o.max_handlers == 512 &&
                  o.max_per_source == 32,
              "a listener's option taken with -i");
    } else {
        check(o.port != 0, "no PORT without -i");
    }
    for (unsigned i = 0; i < o.address_count; ++i) {
        const ip_endpoint &a = o.addresses[i];
        check(a.address.ss_family == AF_INET || a.address.ss_family == AF_INET6, "an address of no family");
        for (unsigned j = 0; j < i; ++j) {
            const ip_endpoint &b = o.addresses[j];
            check(!same_endpoint(a, b), "an address taken twice");
            check(a.address.ss_family != b.address.ss_family || (!is_any_address(a) && !is_any_address(b)),
                  "an address under the any-address of its family");
        }
    }
    // Where a -p value may stand: a whole argument, or the rest of an
    // option cluster behind its p ("-p192.0.2.1", "-vp::1").
    std::vector<std::string> values(args.begin() + 1, args.end());
    for (const auto &a : args)
        for (std::size_t at = 1; a.size() > 1 && a[0] == '-' && at < a.size(); ++at)
            if (a[at] == 'p')
                values.push_back(a.substr(at + 1));
    for (unsigned i = 0; i < o.balancers.count; ++i) {
        const balancer_network &n = o.balancers.networks[i];
        check(n.prefix <= 128 && !bits_past_prefix(n), "a network with bits past its prefix");
        for (unsigned j = 0; j < i; ++j)
            check(!same_network(n, o.balancers.networks[j]), "a network taken twice");
        bool found = false;
        for (const auto &text : values) {
            balancer_network again;
            if (parse_balancer_network(text.c_str(), &again) == nullptr && same_network(again, n))
                found = true;
        }
        check(found, "a network that no -p value gives");
    }
}

}  // namespace

// The program's exit, wrapped: a parse that ends the process comes back
// to the target with the status; any other exit (libFuzzer's own) is real.
// The names are the linker's (--wrap), and the jump leaves only frames of
// the parser, which own nothing that would need a destructor or a free.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-err52-cpp)
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!parsing)
        __real_exit(status);
    parsing = false;
    std::longjmp(parse_ended, status == 0 ? 1 : (status & 0xFF) + 2);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-err52-cpp)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool set_up = false;
    if (!set_up) {
        // The usage lines go to stdout, the complaints through the message
        // writer: neither reaches libFuzzer's output.
        check(std::freopen("/dev/null", "w", stdout) != nullptr, "no /dev/null for stdout");
        set_message_writer(discard_message);
        set_up = true;
    }
    std::vector<std::string> args = {"server"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() <= 40; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (args.size() <= 40 && (size == 0 || data[size - 1] != 0))
        args.push_back(current);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    optind = 0;                       // the C library's getopt starts over
    int ended = setjmp(parse_ended);  // NOLINT(cert-err52-cpp): see __wrap_exit
    if (ended == 0) {
        parsing = true;
        server_options options = parse_options_or_exit(static_cast<int>(args.size()), argv.data());
        parsing = false;
        check(!is_info_request(args), "--help, -h or --version returned options");
        check_options(options, args);
    } else if (ended == 1) {
        check(is_info_request(args), "status 0 for a command line that asks for no help");
    } else {
        check(ended - 2 == 0xFF, "a status other than 0 and -1");
        check(!is_info_request(args), "help or version refused");
    }
    return 0;
}
