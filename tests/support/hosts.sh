# Shell helpers for tests that make hosts of network namespaces. Source it.

# A bridge br0 in namespace NET, which the hosts' links join.
hosts_bridge() { # NET
  ip netns add "$1"
  ip -n "$1" link add br0 type bridge
  ip -n "$1" link set br0 up
}

# Namespace NS as a host at ADDRESS/24, linked to NET's bridge by LINK (the
# bridge's end, to cut the host off with "ip -n NET link set LINK down").
hosts_attach() { # NET NS ADDRESS LINK
  ip netns add "$2"
  ip -n "$1" link add "$4" type veth peer name eth0 netns "$2"
  ip -n "$1" link set "$4" master br0 up
  ip -n "$2" addr add "$3/24" dev eth0
  ip -n "$2" link set eth0 up
  ip -n "$2" link set lo up
}

# Writes an agent to PATH that, before it becomes AGENT (exec), looks for a
# live AGENT process of the same job (its File1) under MARKS and adds a line
# to MARKS/overlaps for each: the hosts share one process table, so a job
# running on two hosts at once is seen.
hosts_overlap_agent() { # PATH AGENT MARKS
  mkdir -p "$3"
  cat >"$1" <<AGENT
#!/bin/sh
for job; do :; done
name=\$(sed -n 's/^File1=//p' "\$job")
for mark in "$3/\$name".*; do
  [ -e "\$mark" ] || continue
  pid=\${mark##*.}
  [ "\$(readlink "/proc/\$pid/exe" 2>/dev/null)" = "$2" ] && echo "\$name: \$pid runs as \$\$ starts" >>"$3/overlaps"
done
: >"$3/\$name.\$\$"
exec "$2" "\$@"
AGENT
  chmod 755 "$1"
}
