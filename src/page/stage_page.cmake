# Stages the page under STAGE_DIR as it is served: index.html, the style
# sheet, the script's modules under static/js (MODULES, file names in
# web/js) and the piece images. Modules that are no longer in web/js are
# removed from the stage, so the page tests never load a stale one.
file(MAKE_DIRECTORY "${STAGE_DIR}/static/css" "${STAGE_DIR}/static/js" "${STAGE_DIR}/pieces")
file(COPY_FILE "${WEB_DIR}/index.html" "${STAGE_DIR}/index.html")
file(COPY_FILE "${WEB_DIR}/static/css/app.css" "${STAGE_DIR}/static/css/app.css")
foreach(p ${PIECES})
  file(COPY_FILE "${WEB_DIR}/pieces/${p}.svg" "${STAGE_DIR}/pieces/${p}.svg")
endforeach()

file(GLOB staged RELATIVE "${STAGE_DIR}/static/js" "${STAGE_DIR}/static/js/*")
foreach(m ${staged})
  list(FIND MODULES "${m}" at)
  if(at EQUAL -1)
    file(REMOVE "${STAGE_DIR}/static/js/${m}")
  endif()
endforeach()
foreach(m ${MODULES})
  file(COPY_FILE "${WEB_DIR}/js/${m}" "${STAGE_DIR}/static/js/${m}")
endforeach()
