#pragma once
// A lab of real Linux NATs for one test (tests/tools/nat-lab): a public
// segment that carries the gate's address, routers of the given kinds with a
// LAN each, and hosts on those LANs, every one a network namespace named
// after this process. A program runs on a node through the command prefix
// in() gives. The lab goes when the object does; should the test die first,
// the script's guard removes it, and the next lab removes what a dead test
// left.
#include <map>
#include <string>
#include <vector>

namespace drovane::testing {

enum class NatKind {
  Cone,       // masquerade: one mapping for every destination, the port kept while free
  Symmetric,  // masquerade random: a new port for every destination
  FullCone,   // as Cone, but a datagram from anywhere reaches the LAN's first host
  DropUdp,    // as Cone, but no UDP datagram comes in, not even an answer
};

struct NatRouter {
  std::string name;
  NatKind kind = NatKind::Cone;
  std::string rate{};  // e.g. "4mbit": the router's outside link is shaped to it both ways
};

struct NatHost {
  std::string name;
  std::string router;  // the router whose LAN it sits on
};

class NatLab {
 public:
  // The gate's services listen on this address of the public segment.
  static constexpr const char* kPublicAddress = "203.0.113.1";
  static constexpr const char* kPublicSegment = "net";

  // Builds the lab; throws std::runtime_error with the script's report when
  // it cannot. One lab per process at a time (the names follow the process).
  NatLab(std::vector<NatRouter> routers, std::vector<NatHost> hosts);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // The command prefix that runs a program in a node's namespace (a router,
  // a host, or kPublicSegment).
  std::vector<std::string> in(const std::string& node) const;
  // A host's LAN address, a router's outside address.
  const std::string& address(const std::string& node) const;
  // Runs a command on a node and gives what it printed (empty when it failed).
  std::string run(const std::string& node, const std::vector<std::string>& command) const;

 private:
  struct Node {
    std::string ns;
    std::string address;
  };
  const Node& node(const std::string& name) const;

  std::map<std::string, Node> nodes_;
};

}  // namespace drovane::testing
