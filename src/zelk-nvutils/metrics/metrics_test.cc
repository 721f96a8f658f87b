#include "zelk-nvutils/metrics/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::nvutils::metrics {
namespace {

TEST(SanitizeTest, Table) {
  struct Case {
    std::string_view in, replacement, want;
  };
  for (const Case& c : {
           Case{"", "_", ""},
           Case{"Foo Bar", "_", "foo_bar"},
           Case{"(Primary)", "_", "_primary_"},
           Case{"a__b", "_", "a_b"},
           Case{"a - b", "_", "a_b"},
           Case{"L7OK/200", "_", "l7ok_200"},
           Case{"()[]", "_", "_"},
           Case{"a*b#c", "_", "a*b#c"},
           Case{"A$B", "_", "a$b"},
           Case{"x.y.z", "", "xyz"},
           Case{"a.b", "X", "axb"},
           Case{"ÄB", "_", "äb"},
           Case{"Größe: Ä", "_", "größe_ä"},
           Case{"a{b}c<d>e,f?g;h'i\"j|k^l!m+n\\o", "_", "a_b_c_d_e_f_g_h_i_j_k_l_m_n_o"},
           Case{"tab\there\nnl=%&@~", "_", "tab\there\nnl=%&@~"},
           Case{"a b", "\\1", "a\\1b"},
       }) {
    EXPECT_EQ(Sanitize(c.in, c.replacement), c.want) << c.in << " / " << c.replacement;
  }
}

TEST(SanitizeTest, ConcurrentCallersShareThePattern) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 200; ++k) EXPECT_EQ(Sanitize("UP 1/3", "_"), "up_1_3");
    });
  }
}

}  // namespace
}  // namespace zelk::nvutils::metrics
