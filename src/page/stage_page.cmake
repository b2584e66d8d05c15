# Stages the page under STAGE_DIR: index.html, the style sheet and the piece
# images as they are, and static/js/main.js as the modules of web/js
# concatenated in the order MODULES lists. The script runs as one piece in
# strict mode; each module starts under a comment naming its file, so a
# message from the browser points back to its source.
file(MAKE_DIRECTORY "${STAGE_DIR}/static/css" "${STAGE_DIR}/static/js" "${STAGE_DIR}/pieces")
file(COPY_FILE "${WEB_DIR}/index.html" "${STAGE_DIR}/index.html")
file(COPY_FILE "${WEB_DIR}/static/css/app.css" "${STAGE_DIR}/static/css/app.css")
foreach(p ${PIECES})
  file(COPY_FILE "${WEB_DIR}/pieces/${p}.svg" "${STAGE_DIR}/pieces/${p}.svg")
endforeach()

set(script "// Generated from web/js; do not edit.\n'use strict';\n")
foreach(m ${MODULES})
  file(READ "${WEB_DIR}/js/${m}" text)
  string(APPEND script "\n// ---- js/${m} ----\n${text}")
endforeach()
file(WRITE "${STAGE_DIR}/static/js/main.js" "${script}")
