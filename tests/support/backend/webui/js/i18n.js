// The fixture pages carry their texts themselves; this asset stands where the
// program warms its cache up at start, so that fetch finds a file.
window.ktLang = document.documentElement.lang || "vi";
