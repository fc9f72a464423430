#include "bonjour/announcement.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sorvala::bonjour;

TEST(AnnouncementNames, InstanceAndHostLabelRules) {
    struct Case {
        const char* what;
        std::string display;
        std::string instance;
        std::string label;
    };
    const std::string seventy(70, 'Q');
    const std::string sixty_two(62, 'a');
    const Case cases[] = {
        {"70 ASCII letters", seventy, std::string(63, 'Q'), std::string(63, 'q')},
        // "é" is two bytes, the 63rd and 64th: the instance stops before it.
        {"63rd byte inside a character", sixty_two + "\xC3\xA9" + "b", sixty_two, sixty_two},
        {"blanks and control characters only", " \t\x01 \x7F \xC2\x85\xC2\x9F  ", "Windows PC", "sorvala-host"},
        {"three words, two blanks apart", "Alpha  Beta  Gamma", "Alpha  Beta  Gamma", "alpha-beta-gamma"},
        {"non-ASCII letters only", "\xC3\x84\xC3\xB6\xC3\xBC\xC3\x9F", "\xC3\x84\xC3\xB6\xC3\xBC\xC3\x9F",
         "sorvala-host"},
        {"empty", "", "Windows PC", "sorvala-host"},
        // Control characters leave the instance but still become "-" in the label.
        {"control character inside", "Li\x01ving Room", "Living Room", "li-ving-room"},
        {"white space at the ends, Unicode too", "\xE3\x80\x80 Office PC \xC2\xA0", "Office PC", "office-pc"},
        {"punctuation and digits", "--DESKTOP_42!--", "--DESKTOP_42!--", "desktop-42"},
        {"dots stay in the instance", "My.PC", "My.PC", "my-pc"},
        // Both are cut to 63 bytes after trimming: the instance keeps its blank, the label
        // loses the "-" it ends in.
        {"cut after a blank", std::string(62, 'b') + " c", std::string(62, 'b') + " ", std::string(62, 'b')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mdns_instance_name(c.display), c.instance) << c.what;
        EXPECT_EQ(mdns_host_label_for(c.display), c.label) << c.what;
    }
}

TEST(AnnouncementNames, HostLabelMapsEachCharacter) {
    // One "-" per character, whatever its length in bytes; nothing joined or trimmed.
    EXPECT_EQ(mdns_host_label("Ab 9\xC3\xA9-"), "ab-9--");
    EXPECT_EQ(mdns_host_label("\xF0\x9F\x98\x80x"), "-x");
    EXPECT_EQ(mdns_host_label(""), "");
}

TEST(AnnouncementNames, FullServiceName) {
    EXPECT_EQ(mdns_full_service_name("Office PC"), "Office PC._tolen._udp.local.");
    EXPECT_EQ(mdns_full_service_name(" \x01 "), "Windows PC._tolen._udp.local.");
}

TEST(AnnouncementNames, ComputerNameFallsBackToTheEnvironment) {
    EXPECT_EQ(computer_dns_name_from(std::string("desk-7"), "OTHER"), "desk-7");
    EXPECT_EQ(computer_dns_name_from(std::nullopt, "DESKTOP-1"), "DESKTOP-1");
    EXPECT_EQ(computer_dns_name_from(std::nullopt, "bad\xFF"), "") << "COMPUTERNAME must be valid Unicode";
    EXPECT_EQ(computer_dns_name_from(std::nullopt, nullptr), "");
    EXPECT_EQ(computer_dns_name_from(std::string("ho\xFFst"), nullptr), "ho\xEF\xBF\xBDst");
    // An empty computer name without COMPUTERNAME gives the default instance.
    EXPECT_EQ(mdns_instance_name(computer_dns_name_from(std::string(), nullptr)), "Windows PC");
    EXPECT_EQ(computer_dns_name().find('.'), std::string::npos);
}

TEST(AnnouncementNames, ConflictRenames) {
    EXPECT_EQ(renamed_instance("Office PC", 2), "Office PC (2)");
    EXPECT_EQ(renamed_instance(std::string(63, 'a'), 2), std::string(59, 'a') + " (2)");
    // A cut never splits a character: 57 "a" and "é" end at byte 59, one past the 58 left.
    EXPECT_EQ(renamed_instance(std::string(57, 'a') + "\xC3\xA9" + "zz", 10), std::string(57, 'a') + " (10)");
    EXPECT_EQ(renamed_host_label("office-pc", 2), "office-pc-2");
    EXPECT_EQ(renamed_host_label(std::string(60, 'h') + "-x", 3), std::string(60, 'h') + "-3");
}

TEST(Announcement, WithoutResponderAnnouncingFails) {
    Announcement a;
    const auto r = bonjour_announce(a, "Box", 5960);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "daemon has shut down");
    EXPECT_EQ(r.error().code, BonjourErrorCode::ShutDown);
    EXPECT_FALSE(a.full_name);
    bonjour_stop(a);      // nothing held: nothing to do
    bonjour_shutdown(a);  // nor here
    EXPECT_FALSE(a.responder);
}
