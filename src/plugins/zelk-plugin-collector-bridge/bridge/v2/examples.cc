/*
 * Holds the YAML samples from which Bridge::ExampleTask assembles its example task. Everything is
 * text in one map built on the first call; ExampleTask looks names up in it and pastes the text
 * unchanged below "config:". Each sample therefore brings its own line breaks and indentation,
 * with the input's key at six spaces and its settings at eight. Lines starting with "#" inside the
 * literals are part of the output: "##" explains a setting, and a single "#" marks a setting that
 * the user may switch on.
 */
#include "plugins/zelk-plugin-collector-bridge/bridge/v2/bridge.h"

namespace zelk::plugins::bridge::v2 {

// Credentials, addresses and connection strings below are placeholders to replace.
const std::map<std::string, std::string>& exampleInputConfigs() {
  // In each metric the number in field_prefix is the place of "name" among the tag_keys, which
  // follow the order of the wildcards in the mbean. Cache lists name and scope, so it uses "$1_";
  // ColumnFamily puts keyspace before name, so it uses "$2_". When a wildcard is added or moved,
  // mbean, tag_keys and field_prefix have to change together. The names in tag_keys are the mbean
  // properties that are given as "*".
  static const std::string cassandra2 = R"(
      cassandra2:
        ## Jolokia 2 agent of the Cassandra node
        urls: ["http://localhost:8778/jolokia"]
        bridge_prefix: "cassandra"
        ## Each metric reads one MBean pattern of the Cassandra metrics domain
        metric:
          - name: "Cache"
            mbean: "org.apache.cassandra.metrics:name=*,scope=*,type=Cache"
            tag_keys: ["name", "scope"]
            field_prefix: "$1_"
          - name: "Client"
            mbean: "org.apache.cassandra.metrics:name=*,type=Client"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "ClientRequestMetrics"
            mbean: "org.apache.cassandra.metrics:name=*,type=ClientRequestMetrics"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "ClientRequest"
            mbean: "org.apache.cassandra.metrics:name=*,scope=*,type=ClientRequest"
            tag_keys: ["name", "scope"]
            field_prefix: "$1_"
          - name: "ColumnFamily"
            mbean: "org.apache.cassandra.metrics:keyspace=*,name=*,scope=*,type=ColumnFamily"
            tag_keys: ["keyspace", "name", "scope"]
            field_prefix: "$2_"
          - name: "CommitLog"
            mbean: "org.apache.cassandra.metrics:name=*,type=CommitLog"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "Compaction"
            mbean: "org.apache.cassandra.metrics:name=*,type=Compaction"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "CQL"
            mbean: "org.apache.cassandra.metrics:name=*,type=CQL"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "DroppedMessage"
            mbean: "org.apache.cassandra.metrics:name=*,scope=*,type=DroppedMessage"
            tag_keys: ["name", "scope"]
            field_prefix: "$1_"
          - name: "FileCache"
            mbean: "org.apache.cassandra.metrics:name=*,type=FileCache"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "ReadRepair"
            mbean: "org.apache.cassandra.metrics:name=*,type=ReadRepair"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "Storage"
            mbean: "org.apache.cassandra.metrics:name=*,type=Storage"
            tag_keys: ["name"]
            field_prefix: "$1_"
          - name: "ThreadPools"
            mbean: "org.apache.cassandra.metrics:name=*,path=*,scope=*,type=ThreadPools"
            tag_keys: ["name", "path", "scope"]
            field_prefix: "$1_"
)";
  // Shared by the graphite_listener, influx_listener and socket_listener samples, so an edit here
  // shows in all three. The text opens with a line break because it is appended directly after the
  // input's key and colon, and it closes with one so that the piece appended next can begin with
  // its eight spaces. All its settings are commented out. Where a sample adds nothing active, as
  // socket_listener does, the key has a null value in YAML, which Bridge::Load takes as an empty
  // configuration.
  static const std::string socket_settings = R"(
        ## Where to listen: tcp://, udp://, unix:// or unixgram:// (loopback by default)
        # service_address: "tcp://127.0.0.1:8094"
        ## Connections at once (stream sockets)
        # max_connections: 1024
        ## Time a connection may stay silent
        # read_timeout: "30s"
        ## Socket receive buffer size
        # read_buffer_size: "64KiB"
        ## Keep-alive period of stream connections
        # keep_alive_period: "5m"
)";
  // Allocated once and never deleted, so references to it stay valid even while static objects are
  // destroyed at exit. The two strings above must be initialised before it, since their text is
  // copied in here. In these raw literals a backslash stays as written: the "\n" in the commands
  // of exec and nagios_exec reaches the YAML as two characters, and the double-quoted YAML string
  // turns it into a line feed. A sample must not contain a closing parenthesis directly followed
  // by a double quote, as that would end the literal.
  static const std::map<std::string, std::string>* m = new std::map<std::string, std::string>{
      {"cassandra", R"(
      cassandra:
        ## Path of the Jolokia agent's read operation on each node
        context: "/jolokia/read"
        ## Nodes: "[user:password@]host:port"; the user information logs in with basic
        ## authentication and shows nowhere else
        servers: ["127.0.0.1:8778"]
        bridge_prefix: "cassandra"
        ## MBean attributes to read: "/<mbean>/<attribute>"; "*" in the MBean reads every match
        ## and gives one measurement each, tagged with its keyspace, scope and name
        metrics:
          - "/java.lang:type=Memory/HeapMemoryUsage"
          - "/java.lang:type=Threading/ThreadCount"
          - "/org.apache.cassandra.metrics:type=Table,keyspace=*,scope=*,name=ReadLatency"
          - "/org.apache.cassandra.metrics:type=Table,keyspace=*,scope=*,name=WriteLatency"
          - "/org.apache.cassandra.metrics:type=ClientRequest,scope=Read,name=Latency"
          - "/org.apache.cassandra.metrics:type=Compaction,name=PendingTasks/Value"
)"},
      {"cassandra2", cassandra2},
      {"collectd_listener", R"(
      socket_listener:
        ## UDP address to listen on
        # service_address: "udp://127.0.0.1:25826"
        ## Socket receive buffer size
        # read_buffer_size: "64KiB"
        ## Authentication file of signed or encrypted packets
        # collectd_auth_file: "/etc/collectd/auth_file"
        ## "none", "sign" or "encrypt"
        # collectd_security_level: "encrypt"
        ## Types databases
        # collectd_typesdb: "/usr/share/collectd/types.db"
        bridge_prefix: "collectd"
        data_format: "collectd"
)"},
      {"consul", R"(
      consul:
        ## Consul agent: host:port only
        # address: "127.0.0.1:8500"
        ## "http" or "https"
        # scheme: "http"
        ## ACL token
        # token: ""
        ## HTTP basic authentication
        # username: ""
        # password: ""
        ## Data centre to query
        # datacenter: ""
        ## TLS files and verification
        # tls_ca: "/etc/zelk/ca.pem"
        # tls_cert: "/etc/zelk/cert.pem"
        # tls_key: "/etc/zelk/key.pem"
        # insecure_skip_verify: false
        ## Delimiter of "key:value" service tags
        # tag_delimiter: ":"
)"},
      {"exec", R"(
      exec:
        ## Commands to run, one measurement source each
        commands: "/usr/bin/mycollector --foo=bar\n/tmp/collect_*.sh\n/tmp/test.sh"
        ## Time limit of each command
        timeout: "5s"
        ## Appended to every measurement name
        name_suffix: "_mycollector"
        ## What the commands print
        data_format: "value"
        # bridge_prefix: "exec"
)"},
      {"fluentd", R"(
      fluentd:
        ## Plugins API endpoint of fluentd
        endpoint: "http://localhost:24220/api/plugins.json"
        ## Plugin types left out
        exclude: "monitor_agent,dummy"
)"},
      {"graphite_listener", R"(
      graphite_listener:)" + socket_settings +
                                R"(        ## Templates of graphite names
        # templates: "*.app env.service.resource.measurement"
        bridge_prefix: "graphite"
        data_format: "graphite"
)"},
      {"influx_listener", R"(
      socket_listener:)" + socket_settings +
                              R"(        bridge_prefix: "influx"
        data_format: "influx"
)"},
      {"jolokia", R"(
      jolokia:
        ## Path of the agent on each server
        context: "/jolokia/"
        ## Reach the servers through a proxy
        # mode: "proxy"
        # proxy:
        #   host: "127.0.0.1"
        #   port: 8080
        ## Time limits: the connection, and the whole request
        # response_header_timeout: "3s"
        # client_timeout: "4s"
        ## Between attribute path parts of field names
        # delimiter: "_"
        servers:
          - name: "as-server-01"
            host: "127.0.0.1"
            port: 8080
            # username: "myuser"
            # password: "mypassword"
        metrics:
          - name: "heap_memory_usage"
            mbean: "java.lang:type=Memory"
            attribute: "HeapMemoryUsage"
          - name: "thread_count"
            mbean: "java.lang:type=Threading"
            attribute: "TotalStartedThreadCount,ThreadCount,DaemonThreadCount,PeakThreadCount"
          - name: "class_count"
            mbean: "java.lang:type=ClassLoading"
            attribute: "LoadedClassCount,UnloadedClassCount,TotalLoadedClassCount"
)"},
      {"jolokia2", R"(
      jolokia2:
        urls: ["http://localhost:8080/jolokia"]
        # bridge_prefix: "jolokia"
        # username: ""
        # password: ""
        # response_timeout: "5s"
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
        metric:
          - name: "java_os"
            mbean: "java.lang:type=OperatingSystem"
            paths: ["ProcessCpuLoad", "SystemLoadAverage"]
          - name: "java_memory"
            mbean: "java.lang:type=Memory"
            paths: ["HeapMemoryUsage", "NonHeapMemoryUsage"]
          - name: "java_garbage_collector"
            mbean: "java.lang:name=*,type=GarbageCollector"
            paths: ["CollectionTime", "CollectionCount"]
            tag_keys: ["name"]
          - name: "java_memory_pool"
            mbean: "java.lang:name=*,type=MemoryPool"
            paths: ["Usage", "PeakUsage"]
            tag_keys: ["name"]
)"},
      {"nagios_exec", R"(
      nagios_exec:
        ## Nagios checks to run
        commands: "/usr/lib/nagios/plugins/check_load\n/usr/lib/nagios/plugins/check_disk -w 20%"
        ## Time limit of each check
        timeout: "5s"
        name_suffix: "_nagios"
        # bridge_prefix: "nagios"
)"},
      {"nginx", R"(
      nginx:
        ## Stub status pages to read
        urls: ["http://localhost/server_status"]
        ## TLS: certificate authority, client certificate and key; peers are verified
        # tls_ca: "/etc/zelk/ca.pem"
        # tls_cert: "/etc/zelk/cert.pem"
        # tls_key: "/etc/zelk/key.pem"
        # insecure_skip_verify: false
        ## Time limit of a request
        response_timeout: "5s"
)"},
      {"nginx_plus", R"(
      nginx_plus:
        urls: ["http://localhost/status"]
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
        response_timeout: "5s"
)"},
      {"nginx_plus_api", R"(
      nginx_plus_api:
        urls: ["http://localhost/api"]
        ## API version of the server
        # api_version: 3
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
        response_timeout: "5s"
)"},
      {"ntpq", R"(
      ntpq:
        ## Look the peers' addresses up in DNS (false passes -n)
        # dns_lookup: true
)"},
      {"phpfpm", R"(
      phpfpm:
        ## Status pages: an HTTP URL, a unix socket path ("/var/run/php5-fpm.sock" or with
        ## ":/status"), or a fcgi:// address
        urls: ["http://localhost/status"]
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
)"},
      {"postgresql", R"(
      postgresql:
        ## Connection string; replace the user and database
        address: "host=localhost user=postgres dbname=postgres sslmode=disable"
        ## Reported as the server tag instead of the address
        # outputaddress: "db01"
        ## Close and reopen the connection after this long
        # max_lifetime: "0s"
        ## Databases left out, or the only ones read
        # ignored_databases: ["template0", "template1"]
        # databases: ["app"]
)"},
      {"prometheus", R"(
      prometheus:
        urls: ["http://localhost:9100/metrics", "http://localhost:9090/metrics"]
        ## Discover pods of a Kubernetes cluster
        # monitor_kubernetes_pods: false
        ## Bearer token file, or basic authentication
        # bearer_token: "/path/to/bearer/token"
        # username: ""
        # password: ""
        # response_timeout: "3s"
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
        # bridge_prefix: "prometheus"
)"},
      {"redis", R"(
      redis:
        ## Servers: tcp://[:password@]host:port or unix:///path/to/redis.sock
        servers: ["tcp://localhost:6379"]
        ## TLS: certificate authority, client certificate and key; peers are verified
        # tls_ca: "/etc/zelk/ca.pem"
        # tls_cert: "/etc/zelk/cert.pem"
        # tls_key: "/etc/zelk/key.pem"
        # insecure_skip_verify: false
)"},
      {"socket_listener", R"(
      socket_listener:)" + socket_settings +
                              R"(        ## Format of what arrives
        # data_format: "influx"
        # bridge_prefix: "socket"
)"},
      {"sqlserver", R"(
      sqlserver:
        ## Connection strings; replace the server, user and password
        servers: ["Server=192.168.1.10;Port=1433;User Id=zelk;Password=CHANGE_ME;app name=zelk;log=1;"]
        query_version: 2
        ## Azure SQL database
        # azuredb: false
        # include_query: []
        exclude_query: ["DatabaseIO", "DatabaseProperties", "Schedulers", "SqlRequests"]
)"},
      {"statsd", R"(
      statsd:
        protocol: "udp"
        service_address: ":8125"
        ## Connections at once (tcp), keep-alive
        # max_tcp_connections: 250
        # tcp_keep_alive: false
        ## Reset the caches at every collection
        # delete_gauges: true
        # delete_counters: true
        # delete_sets: true
        # delete_timings: true
        ## Percentiles of timings
        # percentiles: "50,90,99"
        ## Separator of the measurement name's parts
        # metric_separator: "_"
        ## Tags in names ("name#key=value") and datadog extensions
        # parse_data_dog_tags: false
        # datadog_extensions: false
        # templates: ["cpu.* measurement*"]
        ## Queue of packets and the socket buffer
        # allowed_pending_messages: 10000
        # read_buffer_size: 65535
        # bridge_prefix: "statsd"
        ## false reports min, max, sum, count and standard deviation as one measurement
        # bridge_convert_json_fields: false
)"},
      {"tomcat", R"(
      tomcat:
        # url: "http://127.0.0.1:8080/manager/status/all?XML=true"
        # username: "tomcat"
        # password: ""
        # timeout: "5s"
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
)"},
      {"varnish", R"(
      varnish:
        ## Statistics to read (glob patterns)
        stats: ["MAIN.cache_hit", "MAIN.cache_miss", "MAIN.uptime", "MAIN.sess_conn",
                "MAIN.sess_drop", "MAIN.backend_conn", "MAIN.backend_fail", "MAIN.client_req",
                "MAIN.n_object", "MAIN.n_expired", "MAIN.n_lru_nuked", "MAIN.threads",
                "MAIN.s_sess"]
        ## Run the statistics program through sudo
        # use_sudo: false
        # binary: "/usr/bin/varnishstat"
        # instance_name: ""
)"},
      {"zookeeper", R"(
      zookeeper:
        servers: [":2181"]
        # tls_ca: "/etc/zelk/ca.pem"
        # insecure_skip_verify: false
)"},
  };
  // Callers share this one map and can only read it. A name missing from it is no error to
  // ExampleTask, which then adds no sample, so a new input needs an entry here to show up in the
  // example.
  return *m;
}

}  // namespace zelk::plugins::bridge::v2
