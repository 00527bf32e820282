// The dialog path's first step as the program takes it: the display check
// with the drawing layer registered; exit status 1 when there is nothing
// to draw on.
#include "platform/ui/display.h"
#include "platform/ui/wx/wx_layer.h"

int main() {
    ui::wxlayer::RegisterWithDisplayCheck();
    if (!ui::OpenDisplayForDialogs()) return 1;
    ui::wxlayer::Close();
    return 0;
}
