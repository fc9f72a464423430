# End to end with real pictures: the host server fed by the synthetic source and the
# software encoder, and the test client decoding what arrives.
if(TARGET sv-host AND TARGET sv-capture AND TARGET sv-media-testing)
  sv_add_test(NAME sv-video-decode-e2e-tests
    SOURCES tests/video_decode_e2e_test.cpp
    LIBS sv-testclient sv-host-testing sv-host sv-capture sv-media-testing
    TIMEOUT 120)
endif()
