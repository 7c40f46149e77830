/* A camera device for tests on machines without one: a GStreamer device provider that lists one
 * "Video/Source" device whose element shows a still picture as a live 30 fps stream. The picture
 * is the PNG named by TOLVIC_TEST_CAMERA_PNG. Found through GST_PLUGIN_PATH. */
#include <gst/gst.h>

/* GObject requires the parent struct as the first member, which is what makes the GST_DEVICE casts
   valid. No fields follow: the picture and layout are read from the environment when needed. */
typedef struct { GstDevice parent; } TolvicTestCamera;
typedef struct { GstDeviceClass parent_class; } TolvicTestCameraClass;
typedef struct { GstDeviceProvider parent; } TolvicTestCameraProvider;
typedef struct { GstDeviceProviderClass parent_class; } TolvicTestCameraProviderClass;

G_DEFINE_TYPE(TolvicTestCamera, tolvic_test_camera, GST_TYPE_DEVICE)
G_DEFINE_TYPE(TolvicTestCameraProvider, tolvic_test_camera_provider, GST_TYPE_DEVICE_PROVIDER)

static GstElement *create_element(GstDevice *device, const gchar *name)
{
    (void)device;
    const gchar *png = g_getenv("TOLVIC_TEST_CAMERA_PNG");
    /* One decoded PNG is a single buffer; imagefreeze repeats it as a live source and videorate
       settles the rate at 30/1. The closing videoconvert and videoscale let the consumer negotiate
       a listed layout and size. The path stands between double quotes in the parsed text, so it
       must not contain one. */
    gchar *description = g_strdup_printf(
        "filesrc location=\"%s\" ! pngdec ! videoconvert ! imagefreeze is-live=true ! videorate ! "
        "video/x-raw,framerate=30/1 ! videoconvert ! videoscale",
        png ? png : "");
    GError *error = NULL;
    /* TRUE turns the unlinked end of the chain into a ghost pad, without which the caller could
       not link the bin. */
    GstElement *bin = gst_parse_bin_from_description(description, TRUE, &error);
    g_free(description);
    if (!bin) {
        g_clear_error(&error);
        return NULL;
    }
    /* A null name keeps the name GStreamer generated. */
    if (name)
        gst_object_set_name(GST_OBJECT(bin), name);
    return bin;
}

static void tolvic_test_camera_class_init(TolvicTestCameraClass *klass)
{
    GST_DEVICE_CLASS(klass)->create_element = create_element;
}

static void tolvic_test_camera_init(TolvicTestCamera *self)
{
    (void)self;
}

static GList *probe(GstDeviceProvider *provider)
{
    (void)provider;
    /* TOLVIC_TEST_CAMERA_FORMAT offers one layout only (e.g. "YUY2"), as webcams without RGB do. */
    const gchar *only = g_getenv("TOLVIC_TEST_CAMERA_FORMAT");
    /* With "YUY2" the caps offer that format alone; unset or empty gives the list of four. */
    gchar *description = g_strdup_printf("video/x-raw, format=(string)%s, width=(int)640, height=(int)480, "
                                         "framerate=(fraction)30/1",
                                         only && *only ? only : "{ BGRA, RGBA, NV12, I420 }");
    GstCaps *caps = gst_caps_from_string(description);
    g_free(description);
    GstStructure *props = gst_structure_new("properties", "device.path", G_TYPE_STRING, "/dev/tolvic-test-camera", NULL);
    GstDevice *device = g_object_new(tolvic_test_camera_get_type(), "display-name", "Tolvic test camera", "device-class",
                                     "Video/Source", "caps", caps, "properties", props, NULL);
    /* The device holds its own reference to the caps and its own copy of the properties, so the
       local ones are released here. */
    gst_caps_unref(caps);
    gst_structure_free(props);
    return g_list_append(NULL, device);
}

static void tolvic_test_camera_provider_class_init(TolvicTestCameraProviderClass *klass)
{
    GST_DEVICE_PROVIDER_CLASS(klass)->probe = probe;
    gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "Tolvic test camera provider",
                                                  "Video/Source", "One still picture as a live camera", "Tolvic");
}

static void tolvic_test_camera_provider_init(TolvicTestCameraProvider *self)
{
    (void)self;
}

static gboolean plugin_init(GstPlugin *plugin)
{
    /* A false return makes the plug-in fail to load. */
    return gst_device_provider_register(plugin, "tolvictestcameraprovider", GST_RANK_PRIMARY,
                                        tolvic_test_camera_provider_get_type());
}

/* GST_PLUGIN_DEFINE expands to code that uses PACKAGE, so the definition has to come first. */
#define PACKAGE "tolvic"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tolvictestcamera, "A still picture as a camera for tests",
                  plugin_init, "1.0", "LGPL", "tolvic", "tolvic")
