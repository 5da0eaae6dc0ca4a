// A server that offers only an ssh-rsa host key, as 2.x firmware did.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// Points the viewer at a dropbear server whose one host key is RSA and checks that it exits with
// status 1, naming the cause and the ssh options that get past it.
class RsaOnlyHostKey : public TabletTest {
 protected:
  RsaOnlyHostKey() : TabletTest({.server = SshServer::Dropbear, .rsa_host_key_only = true}) {}
};

TEST_F(RsaOnlyHostKey, RefusalNamesTheOptionsThatWork) {
  if (tested_server() != SshServer::Dropbear) GTEST_SKIP() << "runs with dropbear's suite";
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  // Limiting the client to ssh-ed25519 leaves it no host key algorithm in common with the server,
  // so the refusal comes about whatever the installed ssh client accepts by default.
  std::vector<std::string> argv =
      viewer({"--install-from", pixrelay_build(), "--ssh-option", "HostKeyAlgorithms=ssh-ed25519"});
  argv.insert(argv.end(), {"--snapshot", dir_.file("out.png")});
  const Outcome outcome = run(command(argv), 60s);
  EXPECT_EQ(describe(outcome.exit), "exit status 1") << outcome.err;
  EXPECT_TRUE(contains(outcome.err,
                       "pixrelay-view: the tablet at 127.0.0.1 offers only the old "
                       "ssh-rsa host key"))
      << outcome.err;
  EXPECT_TRUE(contains(outcome.err,
                       "--ssh-option HostKeyAlgorithms=+ssh-rsa --ssh-option "
                       "PubkeyAcceptedAlgorithms=+ssh-rsa"))
      << outcome.err;
}

}  // namespace
}  // namespace pixrelay::testing
