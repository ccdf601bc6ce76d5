#pragma once
// Sending a descriptor along with a message on a Unix-domain socket (SCM_RIGHTS).
#include <sys/socket.h>

#include <cstring>

namespace lyr::wdf {

// Control space for one descriptor; Attach points the message at it.
struct PassDescriptor {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];

    void Attach(msghdr& msg, int fd) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
};

}  // namespace lyr::wdf
