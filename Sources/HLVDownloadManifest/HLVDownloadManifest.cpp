// The approved model-download tables and the download policy, shared by the app and the
// download service.
