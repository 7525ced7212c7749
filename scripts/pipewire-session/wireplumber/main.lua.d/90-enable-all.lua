-- The private session's main components: no device monitors (ALSA, V4L2, libcamera), so a
-- private session never opens the machine's devices; the rest as WirePlumber ships it.
-- Replaces the file of the same name that WirePlumber ships.

load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
