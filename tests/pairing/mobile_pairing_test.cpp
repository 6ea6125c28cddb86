/*
 * Tests the pairing manager through its public calls, from the first start through claim, rotation
 * and expiry to close. Time is passed into the calls as an argument, so a test can step to either
 * side of a limit, or even backwards, without sleeping. The fixture's listen operation opens real
 * loopback sockets, which acceptsConnections probes to tell whether a listener is really open or
 * closed. The concurrent tests use latches to hold a start in the middle of its opening or to make
 * several starts overlap. The last test compares the JSON documents character by character.
 */
#include "pairing/mobile_pairing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <latch>
#include <thread>

#include "manager_fixture.h"
#include "pairing/pairing_codes.h"

namespace tavrin::pairing::testing {

// Makes a real TCP connection and closes it at once. A listening socket is enough for success,
// because the kernel completes the handshake before the server calls accept; a closed port on
// loopback refuses immediately.
bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go into sockaddr_in in network byte order, hence htons here and htonl below.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class PairingManager : public ManagerFixture {
 protected:
  // The first call of the network operation (the one inside opening the listeners) announces
  // itself on `opening` and waits for `release`.
  void holdFirstNetworksCall(std::latch& opening, std::latch& release) {
    // std::function needs a copyable callable and an atomic cannot be copied, so the flag sits
    // behind a shared_ptr and copies of the lambda share it. The latches are captured by reference
    // and must outlive any call that can still reach them.
    beforeNetworks_ = [&opening, &release, first = std::make_shared<std::atomic<bool>>(true)] {
      // exchange returns the old value, so exactly one caller sees true and goes on to the
      // latches, even when calls race. Later calls return at once.
      if (!first->exchange(false)) return;
      opening.count_down();
      // The held start cannot finish until the test counts `release` down, so a test must do that
      // before it waits for the start's result.
      release.wait();
    };
  }
};

TEST_F(PairingManager, StartDescribesANewSession) {
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor.has_value()) << descriptor.error().message();
  EXPECT_EQ(descriptor->edition, "Standard");
  // The ID and token differ from session to session, so only their lengths can be checked here.
  EXPECT_EQ(descriptor->bridgePairingID.size(), 32u);
  EXPECT_EQ(descriptor->pairingToken.size(), 43u);
  // An ASSERT, because the next line indexes into the code. Nine characters are two groups of four
  // with a hyphen at index 4.
  ASSERT_EQ(descriptor->pairingCode.size(), 9u);
  EXPECT_EQ(descriptor->pairingCode[4], '-');
  // The code can be used for 300 s and the session lives for 28800 s, which is eight hours. From
  // kStart these end at 08:05:00Z and 16:00:00Z.
  EXPECT_EQ(descriptor->pairingExpiresAt, core::formatRFC3339(kStart + seconds(300)));
  EXPECT_EQ(descriptor->expiresAt, core::formatRFC3339(kStart + seconds(28800)));
  ASSERT_EQ(descriptor->networks.size(), 1u);
  // The endpoint must carry the port the manager reports, which shows that the real ports, not the
  // requested 0, were passed to the network operation.
  EXPECT_EQ(descriptor->networks[0].endpoint, "http://192.168.1.20:" + std::to_string(manager_.port()) + "/");
  EXPECT_EQ(descriptor->networks[0].tlsEndpoint, "https://192.168.1.20:" + std::to_string(manager_.tlsPort()) + "/");
  EXPECT_NE(manager_.port(), manager_.tlsPort());
  EXPECT_EQ(listenCalls_, 2);
}

TEST_F(PairingManager, StartWithinFiveMinutesReusesTheSessionWithFreshNetworks) {
  auto first = start("Standard", kStart);
  setNetworks({{"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.8"}});
  // One second inside the 300 s window, with the same edition and no claim yet. All of these are
  // needed for reuse; PairingReplacement breaks them in turn.
  auto second = start("Standard", kStart + seconds(299));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->bridgePairingID, first->bridgePairingID);
  EXPECT_EQ(second->pairingToken, first->pairingToken);
  EXPECT_EQ(second->pairingCode, first->pairingCode);
  // Reuse does not extend the session: both expiry times still count from the first start.
  EXPECT_EQ(second->pairingExpiresAt, first->pairingExpiresAt);
  EXPECT_EQ(second->expiresAt, first->expiresAt);
  // The network list is read again on a reusing start, so the interface added in between shows up
  // beside the old ID and token.
  EXPECT_EQ(second->networks.size(), 2u);
  EXPECT_EQ(listenCalls_, 2) << "the listeners are opened once";
}

// The ways in which a second start gives a new session instead of returning the waiting one.
enum class Replacement { otherEdition, afterCodeWindow, afterClaim, forced };

class PairingReplacement : public ManagerFixture, public ::testing::WithParamInterface<Replacement> {};

TEST_P(PairingReplacement, NewSessionRevokesTheOldOne) {
  auto first = start("Standard", kStart);
  ASSERT_TRUE(first);
  std::string oldCode = first->pairingCode;
  // Ten seconds is well inside the code window, so cases that keep this time are not replaced
  // because of expiry.
  core::SystemTime later = kStart + seconds(10);
  core::Result<MobilePairingDescriptor> second;
  switch (GetParam()) {
    case Replacement::otherEdition:
      second = start("Enhanced", later);
      break;
    case Replacement::afterCodeWindow:
      // The first code's window ended at 300 s. The assertions below use `later` as well, so the
      // new expiry is expected at 301 + 300 = 601 s after kStart.
      later = kStart + seconds(301);
      second = start("Standard", later);
      break;
    case Replacement::afterClaim:
      ASSERT_EQ(manager_.claim(first->pairingToken, later).outcome, PairingOutcome::completed);
      // Shows that the token worked before the replacement, so the refusal after the switch is due
      // to the new start.
      ASSERT_TRUE(manager_.authorize(first->pairingToken, later));
      second = start("Standard", later);
      break;
    case Replacement::forced:
      ASSERT_EQ(manager_.claim(first->pairingToken, later).outcome, PairingOutcome::completed);
      second = start("Standard", later, /*force=*/true);
      break;
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->bridgePairingID, first->bridgePairingID);
  EXPECT_NE(second->pairingToken, first->pairingToken);
  EXPECT_EQ(second->pairingExpiresAt, core::formatRFC3339(later + seconds(300)));
  EXPECT_FALSE(manager_.authorize(first->pairingToken, later));
  // The old token no longer matches the session, so the answer is `invalid` rather than
  // `alreadyClaimed`, even where it had been claimed.
  EXPECT_EQ(manager_.claim(first->pairingToken, later).outcome, PairingOutcome::invalid);
  // Codes are short enough that two sessions could by chance share one. The old code would then be
  // the right one for the new session, so the check is skipped.
  if (oldCode != second->pairingCode) {
    EXPECT_EQ(manager_.complete("10.0.0.9", oldCode, later).outcome, PairingOutcome::invalid);
  }
  // After the otherEdition case the session is Enhanced and Standard must be refused; in the other
  // three it must still be allowed.
  EXPECT_EQ(manager_.allowsEdition("Standard", later), second->edition == "Standard");
  EXPECT_EQ(listenCalls_, 2) << "starts never replace the listeners";
}

INSTANTIATE_TEST_SUITE_P(Starts, PairingReplacement,
                         ::testing::Values(Replacement::otherEdition, Replacement::afterCodeWindow,
                                           Replacement::afterClaim, Replacement::forced),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                           // These strings become part of the test names, so they must be unique
                           // and contain only characters googletest accepts there.
                           switch (info.param) {
                             case Replacement::otherEdition: return "OtherEdition";
                             case Replacement::afterCodeWindow: return "After301Seconds";
                             case Replacement::afterClaim: return "AfterClaim";
                             case Replacement::forced: return "Rotation";
                           }
                           // Reached only for a value outside the enumerators; it gives the lambda
                           // a return on that path too.
                           return "Unknown";
                         });

TEST_F(PairingManager, RotationNeedsTheLiveTokenAndAKnownAddress) {
  auto first = start("Standard", kStart);
  ASSERT_TRUE(first);
  ASSERT_EQ(manager_.claim(first->pairingToken, kStart).outcome, PairingOutcome::completed);

  // With an empty address no particular network is asked for, so the wrong token alone decides
  // this result.
  auto refused = manager_.rotateTrayEdition(handler_, kStart, "Standard", "", "wrong-token");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isPairingRotationUnauthorized(refused.error()));
  EXPECT_TRUE(manager_.authorize(first->pairingToken, kStart)) << "a refused rotation changes nothing";

  auto unknownAddress = manager_.rotateTrayEdition(handler_, kStart, "Standard", "192.168.1.99", first->pairingToken);
  ASSERT_FALSE(unknownAddress);
  EXPECT_TRUE(isSelectedNetworkUnavailable(unknownAddress.error()));

  // The session end is exclusive: at exactly 28800 s the claimed token no longer permits a
  // rotation.
  auto expired = manager_.rotateTrayEdition(handler_, kStart + seconds(28800), "Standard", "", first->pairingToken);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(isPairingRotationUnauthorized(expired.error()));

  // Goes back to kStart, where the token is live again. This works only if the three refused
  // attempts left the session in place.
  auto rotated = manager_.rotateTrayEdition(handler_, kStart, "Enhanced", "192.168.1.20", first->pairingToken);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_NE(rotated->pairingToken, first->pairingToken);
  EXPECT_EQ(rotated->edition, "Enhanced");
  EXPECT_FALSE(manager_.authorize(first->pairingToken, kStart));

  // The loopback page's own form sends no token.
  auto again = manager_.rotateTrayEdition(handler_, kStart, "Enhanced", "", "");
  ASSERT_TRUE(again);
  // A plain start would have reused this unclaimed Enhanced session within its code window; a
  // rotation replaces it all the same.
  EXPECT_NE(again->pairingToken, rotated->pairingToken);
}

TEST_F(PairingManager, InvalidEditionOpensNothing) {
  // Edition names are compared exactly, so a different case, an empty name or a trailing space is
  // refused.
  for (std::string_view edition : {"standard", "ENHANCED", "", "Standard "}) {
    auto result = start(edition, kStart);
    ASSERT_FALSE(result) << edition;
    EXPECT_EQ(result.error().message(), "invalid mobile edition");
  }
  // The edition is checked before the listeners are opened, so a bad name costs no listen call and
  // the port stays 0.
  EXPECT_EQ(listenCalls_, 0);
  EXPECT_EQ(manager_.port(), 0);
}

TEST_F(PairingManager, FailedListenerStartUpLeavesNothingOpen) {
  // Each row breaks one step of the start-up, in the order the manager reaches them: plain
  // listener, TLS listener, network lookup, and an empty network list. The listen errors get a
  // prefix, while the lookup error is passed on as it is.
  struct Case {
    int failListenAt;
    bool networksFail;
    bool noNetworks;
    std::string error;
  } cases[] = {
      {1, false, false, "mobile listener failed: bind: permission denied"},
      {2, false, false, "mobile TLS listener failed: bind: permission denied"},
      {0, true, false, "netlink: no buffer space"},
      {0, false, true, "no private IPv4 network is available"},
  };
  for (const auto& c : cases) {
    // failListenAt_ is compared with this counter, so it has to restart for each row; otherwise 2
    // would not mean the TLS listener of this attempt.
    listenCalls_ = 0;
    openedPorts_.clear();
    failListenAt_ = c.failListenAt;
    networksFail_ = c.networksFail;
    setNetworks(c.noNetworks ? std::vector<std::pair<std::string, std::string>>{}
                             : std::vector<std::pair<std::string, std::string>>{{"eth0", "192.168.1.20"}});
    auto result = start("Enhanced", kStart);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // How many ports are probed depends on the row: none when the first listen fails, one when the
    // second fails, and two when the network step fails. Those already opened must have been
    // closed again.
    for (int port : openedPorts_) EXPECT_FALSE(acceptsConnections(port)) << c.error;
    EXPECT_FALSE(manager_.active(kStart));
    EXPECT_FALSE(manager_.current(kStart).has_value());
  }
  // The next start tries the whole start-up again.
  failListenAt_ = 0;
  networksFail_ = false;
  setNetworks({{"eth0", "192.168.1.20"}});
  listenCalls_ = 0;
  ASSERT_TRUE(start("Enhanced", kStart));
  // Two new listen calls show that a failed start is not remembered and that no half-open pair was
  // kept.
  EXPECT_EQ(listenCalls_, 2);
  EXPECT_TRUE(acceptsConnections(manager_.port()));
  EXPECT_TRUE(acceptsConnections(manager_.tlsPort()));
}

TEST_F(PairingManager, LaterStartWithoutNetworkKeepsSessionAndListeners) {
  auto first = start("Standard", kStart);
  ASSERT_TRUE(first);
  setNetworks({});
  // The other edition would normally replace the session. The network error must come first, so
  // that a failing start does not revoke a working session.
  auto second = start("Enhanced", kStart + seconds(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no private IPv4 network is available");
  // With an address selected, the same empty list is reported as an unavailable selection instead
  // of the general error.
  auto selected = manager_.rotateTrayEdition(handler_, kStart, "Enhanced", "192.168.1.20", "");
  ASSERT_FALSE(selected);
  EXPECT_TRUE(isSelectedNetworkUnavailable(selected.error()));
  EXPECT_TRUE(manager_.allowsEdition("Standard", kStart + seconds(1)));
  EXPECT_TRUE(acceptsConnections(manager_.port()));
}

TEST_F(PairingManager, TypedCodeCompletesInAnyCaseAndSpacing) {
  // The unary plus turns each captureless lambda into a plain function pointer, giving the list a
  // single element type. The last form turns ABCD-EFGH into "  ABCD EFGH ", with a space in place
  // of the hyphen.
  for (auto transform : {+[](std::string code) { return code; },
                         +[](std::string code) {
                           // tolower is undefined for negative values other than EOF, hence the
                           // cast through unsigned char.
                           for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                           return code;
                         },
                         +[](std::string code) { return "  " + code.substr(0, 4) + " " + code.substr(5) + " "; }}) {
    auto descriptor = start("Standard", kStart, /*force=*/true);
    ASSERT_TRUE(descriptor);
    auto result = manager_.complete("192.168.1.30", transform(descriptor->pairingCode), kStart + seconds(5));
    ASSERT_EQ(result.outcome, PairingOutcome::completed) << transform(descriptor->pairingCode);
    // Someone who typed only the code receives the token here, the same one the descriptor holds,
    // and can use it for later requests.
    EXPECT_EQ(result.completion.pairingToken, descriptor->pairingToken);
    EXPECT_EQ(result.completion.bridgePairingID, descriptor->bridgePairingID);
    EXPECT_EQ(result.completion.edition, "Standard");
    EXPECT_EQ(result.completion.expiresAt, descriptor->expiresAt);
  }
}

TEST_F(PairingManager, RightCodeTwiceThenAfterTheWindow) {
  auto descriptor = start("Enhanced", kStart);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(manager_.complete("a", descriptor->pairingCode, kStart + seconds(1)).outcome, PairingOutcome::completed);
  EXPECT_EQ(manager_.complete("a", descriptor->pairingCode, kStart + seconds(2)).outcome,
            PairingOutcome::alreadyClaimed);
  // Code and token lead to the same single claim, so using one also spends the other.
  EXPECT_EQ(manager_.claim(descriptor->pairingToken, kStart + seconds(2)).outcome, PairingOutcome::alreadyClaimed);
  // At exactly 300 s the window is over, and that answer takes precedence over `alreadyClaimed`.
  EXPECT_EQ(manager_.complete("a", descriptor->pairingCode, kStart + seconds(300)).outcome,
            PairingOutcome::unavailable);
  EXPECT_TRUE(manager_.authorize(descriptor->pairingToken, kStart + seconds(300))) << "the claim outlives the code";
}

TEST_F(PairingManager, EightWrongCodesLimitTheClientNotOthers) {
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor);
  for (int i = 1; i <= 8; ++i) {
    // The eighth failure still gets `invalid`; the limit shows only from the next attempt on.
    EXPECT_EQ(manager_.complete("phone-a", "AAAA-AAAA", kStart + seconds(i)).outcome, PairingOutcome::invalid) << i;
  }
  // Even the right code is refused while the limit holds, and the refusal does not use up the
  // session: phone-b completes with the same code at the same second.
  EXPECT_EQ(manager_.complete("phone-a", descriptor->pairingCode, kStart + seconds(9)).outcome,
            PairingOutcome::rateLimited);
  EXPECT_EQ(manager_.complete("phone-b", descriptor->pairingCode, kStart + seconds(9)).outcome,
            PairingOutcome::completed);
}

TEST_F(PairingManager, LimitLiftsWhenTheOldestFailureIsSixtySecondsOld) {
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor);
  const core::SystemTime oldest = kStart + seconds(1);
  // Failures fall 0 to 7 s after `oldest`, so only the first has left the 60 s window when the
  // last line of this test runs.
  for (int i = 0; i < 8; ++i) manager_.complete("phone-a", "AAAA-AAAA", oldest + seconds(i));
  // All eight failures still count 59.999 s after the oldest. This refused attempt must not be
  // recorded as a failure: with the seven left at 60 s it would make eight again and keep the
  // client locked out.
  EXPECT_EQ(manager_.complete("phone-a", descriptor->pairingCode, oldest + seconds(60) - milliseconds(1)).outcome,
            PairingOutcome::rateLimited);
  // Another client's failure goes on its own record and does not add to phone-a's seven.
  EXPECT_EQ(manager_.complete("phone-b", "BBBB-BBBB", oldest + seconds(30)).outcome, PairingOutcome::invalid);
  EXPECT_EQ(manager_.complete("phone-a", descriptor->pairingCode, oldest + seconds(60)).outcome,
            PairingOutcome::completed);
}

TEST_F(PairingManager, LimitCountsOnlyTheLastMinute) {
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor);
  // One wrong code every 8 s never reaches 8 within 60 s.
  for (int i = 0; i < 20; ++i) {
    // Before an attempt at most seven earlier failures are younger than 60 s, namely those 8 to 56
    // s old; the one 64 s old has dropped out. The last attempt is at 8 * 19 = 152 s.
    EXPECT_EQ(manager_.complete("phone-a", "AAAA-AAAA", kStart + seconds(8 * i)).outcome, PairingOutcome::invalid) << i;
  }
  // At 161 s the counted failures are 9, 17, 25, 33, 41, 49 and 57 s old. That is seven, one below
  // the limit, and the code's 300 s window is still open.
  EXPECT_EQ(manager_.complete("phone-a", descriptor->pairingCode, kStart + seconds(161)).outcome,
            PairingOutcome::completed);
}

TEST_F(PairingManager, ClaimWithTheToken) {
  auto descriptor = start("Enhanced", kStart);
  ASSERT_TRUE(descriptor);
  // Wrong tokens are not counted as failures.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(manager_.claim("nope", kStart).outcome, PairingOutcome::invalid);
  EXPECT_EQ(manager_.claim("", kStart).outcome, PairingOutcome::invalid);
  // The token is right but the code window has passed, and a claim is bound by that window too.
  // The attempt leaves the session unclaimed, so the next line can step back to 299 s and succeed.
  EXPECT_EQ(manager_.claim(descriptor->pairingToken, kStart + seconds(360)).outcome, PairingOutcome::unavailable);
  auto claimed = manager_.claim(descriptor->pairingToken, kStart + seconds(299));
  ASSERT_EQ(claimed.outcome, PairingOutcome::completed);
  EXPECT_EQ(claimed.completion.pairingToken, descriptor->pairingToken);
}

TEST_F(PairingManager, AuthorizeOnlyTheClaimedLiveToken) {
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor);
  // Knowing the token is not enough: it authorizes requests only after it has been claimed.
  EXPECT_FALSE(manager_.authorize(descriptor->pairingToken, kStart));
  ASSERT_EQ(manager_.claim(descriptor->pairingToken, kStart).outcome, PairingOutcome::completed);
  // The last full second of the session; the next line shows that the end itself is already
  // outside.
  EXPECT_TRUE(manager_.authorize(descriptor->pairingToken, kStart + seconds(28799)));
  EXPECT_FALSE(manager_.authorize(descriptor->pairingToken, kStart + seconds(28800)));
  EXPECT_FALSE(manager_.authorize("", kStart));
  // The whole token must match; one without its first character is refused.
  EXPECT_FALSE(manager_.authorize(descriptor->pairingToken.substr(1), kStart));
}

TEST_F(PairingManager, CurrentShowsTheLiveSessionOnly) {
  EXPECT_FALSE(manager_.current(kStart).has_value());
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor);
  auto waiting = manager_.current(kStart + seconds(400));  // the code's expiry does not matter
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->claimed);
  EXPECT_EQ(waiting->descriptor.pairingCode, descriptor->pairingCode);

  ASSERT_EQ(manager_.claim(descriptor->pairingToken, kStart).outcome, PairingOutcome::completed);
  auto claimed = manager_.current(kStart + seconds(1));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->claimed);
  // After the claim the code is of no more use and is blanked, while the token stays in the
  // descriptor.
  EXPECT_EQ(claimed->descriptor.pairingCode, "");
  EXPECT_EQ(claimed->descriptor.pairingToken, descriptor->pairingToken);

  // current reads the networks anew, so a live session without any network to offer gives no
  // value.
  setNetworks({});
  EXPECT_FALSE(manager_.current(kStart + seconds(1)).has_value());
  // The network is put back so that the next check can fail only because the session has expired.
  setNetworks({{"eth0", "192.168.1.20"}});
  EXPECT_FALSE(manager_.current(kStart + seconds(28800)).has_value());
}

TEST_F(PairingManager, ActiveAndAllowsEditionFollowTheSessionLife) {
  EXPECT_FALSE(manager_.active(kStart));
  ASSERT_TRUE(start("Enhanced", kStart));
  // 400 s is past the code's 300 s but inside the session's 28800 s; `active` follows the session,
  // claimed or not.
  EXPECT_TRUE(manager_.active(kStart + seconds(400)));
  EXPECT_TRUE(manager_.allowsEdition("Enhanced", kStart + seconds(400)));
  EXPECT_FALSE(manager_.allowsEdition("Standard", kStart));
  EXPECT_FALSE(manager_.allowsEdition("enhanced", kStart));
  EXPECT_FALSE(manager_.active(kStart + seconds(28800)));
  EXPECT_FALSE(manager_.allowsEdition("Enhanced", kStart + seconds(28800)));
}

// A request that arrived on `localAddress`, over TLS when `tls`, with `origin`.
http::Request arrivedOn(const std::string& localAddress, bool tls, const std::string& origin) {
  http::Request request;
  request.localAddress = localAddress;
  request.peerAddress = "192.168.1.30:50000";
  request.tls = tls;
  // An empty origin leaves the header out altogether instead of sending an empty one.
  if (!origin.empty()) request.headers.set("Origin", origin);
  return request;
}

TEST_F(PairingManager, PairingPorts) {
  ASSERT_TRUE(start("Standard", kStart));
  const std::string port = std::to_string(manager_.port());
  const std::string tlsPort = std::to_string(manager_.tlsPort());
  EXPECT_TRUE(manager_.isPairingPort(port));
  EXPECT_TRUE(manager_.isPairingPort(tlsPort));
  // Ports are compared as text, so a leading zero or a trailing space makes a different port even
  // though the number is the same.
  for (std::string other : {std::string(""), "0" + port, port + " ", std::string("8878"), std::string("0")}) {
    EXPECT_FALSE(manager_.isPairingPort(other)) << other;
  }
}

TEST_F(PairingManager, APairingOriginIsThePageAsServedByTheListenerTheRequestArrivedOn) {
  // Origin and local address agree here, so the refusal comes from there being no session or
  // listener yet.
  auto beforeStart = arrivedOn("192.168.1.20:1", false, "http://192.168.1.20:1");
  EXPECT_FALSE(manager_.allowPairingOrigin("http://192.168.1.20:1", beforeStart));
  ASSERT_TRUE(start("Standard", kStart));
  const std::string port = std::to_string(manager_.port());
  const std::string tlsPort = std::to_string(manager_.tlsPort());
  const std::string plainListener = "192.168.1.20:" + port;
  const std::string tlsListener = "192.168.1.20:" + tlsPort;

  struct Case {
    std::string origin;
    std::string localAddress;
    bool tls;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.20:" + port, plainListener, false, true},
      {"https://192.168.1.20:" + tlsPort, tlsListener, true, true},
      {"http://10.1.2.3:" + port, "10.1.2.3:" + port, false, true},
      {"http://172.16.0.1:" + port, "172.16.0.1:" + port, false, true},
      {"https://172.31.255.255:" + tlsPort, "172.31.255.255:" + tlsPort, true, true},
      // Another LAN host's page on a pairing port number.
      {"http://192.168.1.99:" + port, plainListener, false, false},
      {"https://192.168.1.99:" + tlsPort, tlsListener, true, false},
      // The listener's own Origin, but the request arrived on the loopback listener.
      {"http://192.168.1.20:" + port, "127.0.0.1:8878", false, false},
      {"https://192.168.1.20:" + tlsPort, "127.0.0.1:8878", false, false},
      {"http://192.168.1.20:" + port, "", false, false},
      // The scheme of the other listener, or the port of the other listener.
      {"https://192.168.1.20:" + port, plainListener, false, false},
      {"http://192.168.1.20:" + tlsPort, tlsListener, true, false},
      {"https://192.168.1.20:" + tlsPort, plainListener, false, false},
      {"http://192.168.1.20:" + port, tlsListener, true, false},
      {"http://192.168.1.20:" + tlsPort, plainListener, false, false},
      // A local address on a port that is no pairing port.
      {"http://192.168.1.20:8080", "192.168.1.20:8080", false, false},
      // Not a private IPv4 page, though the listener's own address.
      {"http://127.0.0.1:" + port, "127.0.0.1:" + port, false, false},
      {"http://localhost:" + port, "127.0.0.1:" + port, false, false},
      {"http://100.64.0.5:" + port, "100.64.0.5:" + port, false, false},
      {"http://172.32.0.1:" + port, "172.32.0.1:" + port, false, false},
      {"http://8.8.8.8:" + port, "8.8.8.8:" + port, false, false},
      // Not a bare Origin.
      {"http://192.168.1.20:" + port + "/", plainListener, false, false},
      {"http://192.168.1.20:" + port + "?x=1", plainListener, false, false},
      {"http://192.168.1.20:" + port + "#f", plainListener, false, false},
      {"http://user@192.168.1.20:" + port, plainListener, false, false},
      {"http://192.168.1.20", plainListener, false, false},
      {"ftp://192.168.1.20:" + port, plainListener, false, false},
      {"ws://192.168.1.20:" + port, plainListener, false, false},
      {"192.168.1.20:" + port, plainListener, false, false},
      {"null", plainListener, false, false},
      {"", plainListener, false, false},
  };
  for (const auto& c : cases) {
    auto request = arrivedOn(c.localAddress, c.tls, c.origin);
    EXPECT_EQ(manager_.allowPairingOrigin(c.origin, request), c.allowed)
        << c.origin << " on " << c.localAddress << (c.tls ? " over TLS" : "");
  }
  // The session's expiry is not looked at; its presence is.
  auto own = arrivedOn(plainListener, false, "http://" + plainListener);
  EXPECT_TRUE(manager_.allowPairingOrigin("http://" + plainListener, own));
  manager_.close();
  // The same request is refused after close, although the manager still reports its old port
  // numbers.
  EXPECT_FALSE(manager_.allowPairingOrigin("http://" + plainListener, own));
}

TEST_F(PairingManager, UsesPairingListenerByLocalAddress) {
  ASSERT_TRUE(start("Standard", kStart));
  // A non-loopback local address is enough by itself. On loopback the port decides, which is why
  // the TLS pairing port counts and 8878 does not. An address that cannot be parsed is not a
  // pairing listener.
  struct Case {
    std::string localAddress;
    bool pairing;
  } cases[] = {
      {"192.168.1.20:" + std::to_string(manager_.port()), true},
      {"10.0.0.1:8878", true},  // any non-loopback local address is a LAN listener
      {"127.0.0.1:" + std::to_string(manager_.tlsPort()), true},
      {"127.0.0.1:8878", false},
      {"[::1]:8878", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.localAddress = c.localAddress;
    EXPECT_EQ(manager_.usesPairingListener(request), c.pairing) << c.localAddress;
  }
}

TEST_F(PairingManager, CloseIsIdempotentAndKeepsThePorts) {
  ASSERT_TRUE(start("Standard", kStart));
  int port = manager_.port();
  int tlsPort = manager_.tlsPort();
  // Makes sure the port was open beforehand, so the refused connection below is the work of close.
  ASSERT_TRUE(acceptsConnections(port));
  EXPECT_TRUE(manager_.close().has_value());
  EXPECT_TRUE(manager_.close().has_value());
  EXPECT_FALSE(acceptsConnections(port));
  EXPECT_FALSE(acceptsConnections(tlsPort));
  // The numbers stay readable after close, so a nonzero port does not mean that a listener is
  // open.
  EXPECT_EQ(manager_.port(), port);
  EXPECT_EQ(manager_.tlsPort(), tlsPort);
  EXPECT_FALSE(manager_.active(kStart));
}

TEST_F(PairingManager, AStartAfterCloseFailsAndOpensNothing) {
  // Closing before any start is also final. Neither `force` nor a rotation opens the manager
  // again, and both report the same error as a start.
  manager_.close();
  for (bool force : {false, true}) {
    auto started = start("Standard", kStart, force);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), kPairingClosed);
  }
  auto rotated = manager_.rotateTrayEdition(handler_, kStart, "Standard", "", "");
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().message(), kPairingClosed);
  EXPECT_EQ(listenCalls_, 0);
  EXPECT_EQ(manager_.port(), 0);
  EXPECT_FALSE(manager_.active(kStart));
}

TEST_F(PairingManager, AStartRunningWhileCloseIsCalledLeavesNoListenerOpen) {
  std::latch opening(1);
  std::latch release(1);
  holdFirstNetworksCall(opening, release);
  auto first = std::async(std::launch::async, [&] { return start("Standard", kStart); });
  opening.wait();  // the first start is opening the listeners
  // Close and the second start are launched while the first start is held. Their order is left
  // open, so the checks below must hold for either one.
  auto closing = std::async(std::launch::async, [&] { return manager_.close(); });
  auto waiting = std::async(std::launch::async, [&] { return start("Enhanced", kStart); });
  release.count_down();
  EXPECT_TRUE(closing.get().has_value());
  // The result is not checked, but get waits for the thread, so openedPorts_ can be read below
  // without a race.
  first.get();
  // The waiting start ran either before close (reusing the listeners) or after it (failing).
  auto late = waiting.get();
  if (!late) {
    EXPECT_EQ(late.error().message(), kPairingClosed);
  }
  ASSERT_EQ(openedPorts_.size(), 2u) << "only the first start opened listeners";
  // Whichever order the calls took, both sockets must be closed: close may not miss a pair that
  // was still being opened when it was called.
  for (int port : openedPorts_) EXPECT_FALSE(acceptsConnections(port)) << port;
  EXPECT_FALSE(manager_.active(kStart));
  auto again = start("Standard", kStart);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), kPairingClosed);
}

TEST_F(PairingManager, RequestsDoNotWaitForAStartThatOpensTheListeners) {
  std::latch opening(1);
  std::latch release(1);
  holdFirstNetworksCall(opening, release);
  auto started = std::async(std::launch::async, [&] { return start("Standard", kStart); });
  opening.wait();  // the start is inside its opening, where the key is made too

  http::Request loopback;
  loopback.localAddress = "127.0.0.1:8878";
  loopback.headers.set("Origin", "http://192.168.1.20:8878");
  // Runs on its own thread so that the test can time out instead of hanging. Since || stops at the
  // first true, the later queries are reached only while the earlier ones give false, which is
  // what is expected before a session exists.
  auto asked = std::async(std::launch::async, [&] {
    return manager_.usesPairingListener(loopback) || manager_.isPairingPort("8878") || manager_.active(kStart) ||
           manager_.authorize("token", kStart) || manager_.allowsEdition("Standard", kStart) ||
           manager_.allowPairingOrigin("http://192.168.1.20:8878", loopback) || manager_.current(kStart).has_value();
  });
  // A lock held across the opening would keep this waiting until the start is released.
  const bool answered = asked.wait_for(seconds(20)) == std::future_status::ready;
  // Released before the result is judged. If the queries were blocked, the get below and the
  // futures' destructors would otherwise wait for ever.
  release.count_down();
  EXPECT_TRUE(answered) << "a request waited for the start";
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(started.get().has_value());
}

TEST_F(PairingManager, ConcurrentStartsOpenOnePairOfListeners) {
  std::latch ready(4);
  std::vector<std::future<core::Result<MobilePairingDescriptor>>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      // Each thread waits here until all four have arrived, so the starts overlap instead of
      // running one after another.
      ready.arrive_and_wait();
      return start("Standard", kStart);
    }));
  }
  std::set<std::string> tokens;
  for (auto& started : starts) {
    auto descriptor = started.get();
    ASSERT_TRUE(descriptor.has_value());
    tokens.insert(descriptor->pairingToken);
    // Each caller must see the ports of the one shared pair, including those whose start
    // overlapped the opening.
    EXPECT_EQ(descriptor->networks.at(0).endpoint, "http://192.168.1.20:" + std::to_string(manager_.port()) + "/");
  }
  // One plain and one TLS listener for four starts: a caller that finds an opening under way must
  // wait for it and then use its result.
  EXPECT_EQ(listenCalls_, 2);
  EXPECT_EQ(openedPorts_.size(), 2u);
  EXPECT_EQ(tokens.size(), 1u) << "the later starts reused the first one's waiting session";
}

TEST_F(PairingManager, ConcurrentRightCodesCompleteOnce) {
  auto descriptor = start("Standard", kStart);
  ASSERT_TRUE(descriptor);
  std::atomic<int> completed = 0;
  std::atomic<int> alreadyClaimed = 0;
  std::vector<std::thread> phones;
  for (int i = 0; i < 8; ++i) {
    phones.emplace_back([&, i] {
      // Each thread is a client of its own, so the per-client limit plays no part and only the
      // claim itself is contested.
      auto outcome = manager_.complete("phone-" + std::to_string(i), descriptor->pairingCode, kStart).outcome;
      (outcome == PairingOutcome::completed ? completed : alreadyClaimed)++;
    });
  }
  for (auto& phone : phones) phone.join();
  // Checking and marking the claim must be one atomic step; if they were separate, two threads
  // could both find the session unclaimed and complete.
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(alreadyClaimed, 7);
}

TEST(PairingDocuments, DescriptorAndCompletionJSON) {
  MobilePairingDescriptor descriptor{"Standard",
                                     "id<&>",
                                     "token",
                                     "",
                                     "2027-01-15T08:05:00Z",
                                     "2027-01-15T16:00:00Z",
                                     {{"eth0", "192.168.1.20", "http://192.168.1.20:1/", "https://192.168.1.20:2/"}}};
  // A comparison of the whole string, so field order, spacing and key names are fixed along with
  // the values.
  EXPECT_EQ(descriptor.toJSON(),
            R"({"schema_version":1,"mobile_pairing_protocol":7,"edition":"Standard","bridge_pairing_id":"id\u003c\u0026\u003e",)"
            R"("pairing_token":"token","pairing_code":"","pairing_expires_at":"2027-01-15T08:05:00Z",)"
            R"("expires_at":"2027-01-15T16:00:00Z","networks":[{"interface":"eth0","address":"192.168.1.20",)"
            R"("endpoint":"http://192.168.1.20:1/","tls_endpoint":"https://192.168.1.20:2/"}]})");
  // The completion document has no pairing code, protocol number or networks, and just one expiry
  // time, that of the session.
  MobilePairingCompletion completion{"Enhanced", "id", "token", "2027-01-15T16:00:00Z"};
  EXPECT_EQ(completion.toJSON(),
            R"({"schema_version":1,"edition":"Enhanced","bridge_pairing_id":"id","pairing_token":"token",)"
            R"("expires_at":"2027-01-15T16:00:00Z"})");
}

}  // namespace
}  // namespace tavrin::pairing::testing
