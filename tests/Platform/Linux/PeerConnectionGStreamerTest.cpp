#include <gtest/gtest.h>

#include "TessalyCore/Platform/Linux/PeerConnectionGStreamer.h"

using namespace tessaly;

TEST(PeerConnectionGStreamer, IceServerUrlsInWebrtcbinForm) {
  const std::vector<IceServerConfig> servers = {
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, std::nullopt, std::nullopt},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:443?transport=tcp"},
       "user@x", "p:w/d+"},
      {{"turn:open.example.org"}, std::nullopt, std::nullopt},
      {{"https://not-ice", "stun:", "nonsense"}, std::nullopt, std::nullopt},
  };
  auto urls = PeerConnectionFactoryGStreamer::iceUrls(servers);
  EXPECT_EQ(urls.stun, "stun://stun.example.org:19302");
  EXPECT_EQ(urls.turn, (std::vector<std::string>{
                           "turn://user%40x:p%3Aw%2Fd%2B@turn.example.org:3478?transport=udp",
                           "turns://user%40x:p%3Aw%2Fd%2B@turn.example.org:443?transport=tcp",
                           "turn://open.example.org",
                       }));
  EXPECT_TRUE(PeerConnectionFactoryGStreamer::iceUrls({}).turn.empty());
}
