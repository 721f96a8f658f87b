/*
 * Supplies the sample task, as YAML text, that the collector hands to DefineExampleConfig when it
 * describes itself.
 */
#include <string>

#include "plugins/zelk-plugin-logs/k8sevents/k8sevents.h"

namespace zelk::plugins::logs::k8sevents {

std::string exampleConfig() {
  // Everything up to the closing delimiter is part of the sample, indentation and comments
  // included, so C++ comments cannot go inside. As it stands, the lines under `config` are all
  // YAML comments, which makes its value null; Decode in k8sevents.cc answers a null configuration
  // with the defaults.
  return R"(---
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: k8s-events
    config:
      ## incluster: true takes the service account of the pod the daemon runs in; false (the
      ## default) reads the kubeconfig file below, which is needed when the collector runs next
      ## to the cluster rather than inside it.
      ##
      ## kubeconfigpath: the kubeconfig file; default "~/.kube/config".
      ##
      ## filters: one watch per filter. The default is one filter with watch_only true, the
      ## namespace default and the events of type Normal. Collecting all events of a cluster can
      ## put significant load on it. The fields of "options" are the list options of the
      ## Kubernetes API (labelSelector, fieldSelector, ...): see the maker's documentation.
      # incluster: false
      # kubeconfigpath: "~/.kube/config"
      # filters:
      #   - namespace: default
      #     watch_only: false
      #     options:
      #       fieldSelector: "type==Normal"
      #   - namespace: kube-system
      #     watch_only: false
      #     options:
      #       fieldSelector: "type==Warning"
    # tags:
    #   "/k8s-events/[namespace=my_namespace]/string_line":
    #     cluster: my-cluster
    publish:
      - plugin_name: travik-http
)";
}

}  // namespace zelk::plugins::logs::k8sevents
