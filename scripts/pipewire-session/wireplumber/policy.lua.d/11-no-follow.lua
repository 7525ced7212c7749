-- Streams stay on the node they asked for. With "follow", WirePlumber 0.4 can store
-- target.node=-1 for a stream that took the default node and then ignore a later
-- target.object that names a reused id.
default_policy.policy["follow"] = false
