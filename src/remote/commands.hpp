// The remote link's commands.
#pragma once

namespace nivora {
class App;
}

namespace nivora::remote {

void register_remote(App& app);

}  // namespace nivora::remote
