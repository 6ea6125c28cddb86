#include "app/stop_requests.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin::app {
namespace {

TEST(StopRequests, ManyExitRequestsGiveOneStop) {
  StopRequests requests;
  for (int i = 0; i < 10; ++i) requests.requestExit();
  EXPECT_EQ(requests.waitForFirst(), 0);
  // Nothing is left pending: a waiter now blocks until the next request.
  std::thread late([&] { requests.deliverSignal(15); });
  EXPECT_EQ(requests.waitForFirst(), 15);
  late.join();
}

}  // namespace
}  // namespace tavrin::app
