// Keeps the current document of every module frame, to tell later whether a frame was reloaded.
window.__cacheDocuments = Object.values(window.__morvelFrames).map((frame) => frame.contentDocument);
