// The object that builds a shared precompiled header (torvi_share_precompiled_headers in
// TorviThirdParty.cmake).
