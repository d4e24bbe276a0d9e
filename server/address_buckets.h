// Token buckets per peer address, for limits that one address must not escape
// by opening new connections (wrong tokens and keys, wrong invitations). It
// knows nothing of what a token stands for. Bounded in memory: past `limit`
// addresses it forgets those with a full bucket, which have nothing against
// them; at twice the limit, new addresses share one bucket.
#pragma once

#include "rate.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <iterator>
#include <map>

namespace zemlor::server {

class AddressBuckets {
 public:
  AddressBuckets(double perSecond, double burst, std::size_t limit = 10000)
      : perSecond_(perSecond), burst_(burst), limit_(limit), overflow_(perSecond, burst) {}

  TokenBucket& of(const boost::asio::ip::address& address) {
    if (auto found = table_.find(address); found != table_.end()) return found->second;
    // A pass over the table costs its size; made once per quarter of the
    // limit in new addresses, it costs each of them a few steps. Once per new
    // address, past 10,000 remembered ones, it cost every connection attempt
    // a walk through all of them.
    if (table_.size() > limit_ && ++newSinceSweep_ > limit_ / 4) sweep();
    if (table_.size() >= 2 * limit_) return overflow_;
    return table_.try_emplace(address, perSecond_, burst_).first->second;
  }

  std::size_t size() const { return table_.size(); }
  std::size_t sweeps() const { return sweeps_; }  // passes over the whole table so far

 private:
  void sweep() {
    ++sweeps_;
    newSinceSweep_ = 0;
    for (auto entry = table_.begin(); entry != table_.end();)
      entry = entry->second.full() ? table_.erase(entry) : std::next(entry);
  }

  double perSecond_;
  double burst_;
  std::size_t limit_;
  std::map<boost::asio::ip::address, TokenBucket> table_;
  TokenBucket overflow_;  // shared by addresses the full table cannot take
  std::size_t newSinceSweep_ = 0;
  std::size_t sweeps_ = 0;
};

}  // namespace zemlor::server
