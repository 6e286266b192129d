// PROXY protocol headers built byte by byte, as a balancer sends them, for
// the parser's tests and the scripted balancers of the black-box ones.
#ifndef GREETING_TEST_PROXY_HEADERS_H
#define GREETING_TEST_PROXY_HEADERS_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <initializer_list>
#include <string>

namespace greeting_test {

inline std::string v2_signature() { return std::string("\r\n\r\n\0\r\nQUIT\n", 12); }

// A version 2 header: the version and command byte, the family byte, and
// the block behind the fixed part (addresses and TLVs), its length filled in.
inline std::string v2(unsigned char version_command, unsigned char family, const std::string &block)
{
    std::string h = v2_signature();
    h += static_cast<char>(version_command);
    h += static_cast<char>(family);
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

inline std::string bytes(std::initializer_list<unsigned> list)
{
    std::string s;
    for (unsigned b : list)
        s += static_cast<char>(b);
    return s;
}

inline std::string port16(unsigned port) { return bytes({port >> 8, port & 0xFF}); }

inline std::string tlv(unsigned type, const std::string &value)
{
    return bytes({type, static_cast<unsigned>(value.size() >> 8), static_cast<unsigned>(value.size() & 0xFF)}) + value;
}

inline std::string inet_block(const char *source, const char *destination, unsigned sport, unsigned dport)
{
    in_addr s{}, d{};
    inet_pton(AF_INET, source, &s);
    inet_pton(AF_INET, destination, &d);
    return std::string(reinterpret_cast<const char *>(&s), 4) + std::string(reinterpret_cast<const char *>(&d), 4) +
           port16(sport) + port16(dport);
}

inline std::string inet6_block(const char *source, const char *destination, unsigned sport, unsigned dport)
{
    in6_addr s{}, d{};
    inet_pton(AF_INET6, source, &s);
    inet_pton(AF_INET6, destination, &d);
    return std::string(reinterpret_cast<const char *>(&s), 16) + std::string(reinterpret_cast<const char *>(&d), 16) +
           port16(sport) + port16(dport);
}

inline std::string unix_path(const std::string &path)
{
    std::string p = path;
    p.resize(108, '\0');
    return p;
}

}  // namespace greeting_test

#endif
